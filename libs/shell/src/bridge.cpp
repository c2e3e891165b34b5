/*
 * Serves the app's embedded assets to its web views over a custom scheme and carries messages
 * between the pages and the native side. A page's message arrives with the window's token, is
 * checked against the window's capabilities where it asks for events or shell operations, and then
 * runs as a command, a listener change, a window operation or a dialog. Answers that come later
 * travel in a shared pending reply, which is posted back to the main loop. In the other direction,
 * events and channel scripts are evaluated in the views, also from posted tasks. The listener
 * tables are shared under the shell's mutex.
 */
#include "shell_impl.hpp"

#include <fmt/format.h>

namespace voxmerin {

namespace {

// Injected at document start into the top frame of our own pages only (the
// script's allow list): marks the page as running in the shell, tells it its
// window label, and routes the page's messages through a wrapper that adds the
// window's bridge token. The token never reaches a page of another origin, so a
// message without it is refused whatever the view shows at that moment (the
// view's address changes as soon as a new load starts, while the old page's
// scripts still run). __LABEL__ and __TOKEN__ are replaced by JSON strings.
constexpr const char* kShellMarkerScript = R"JS((() => {
  if (location.protocol !== 'voxmerin:' || location.host !== 'localhost') return;
  Object.defineProperty(window, '__VOXMERIN_SHELL__', {
    value: Object.freeze({ label: __LABEL__ }), writable: false, configurable: false });
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.voxmerin;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __TOKEN__;
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => post({ token, message }), writable: false, configurable: false });
  // The engine lets go of the handler's script object when nothing refers to
  // it and makes a fresh one, without the wrapper, on the next lookup: the
  // page itself holds it, under a key no script can name.
  Object.defineProperty(window, Symbol('voxmerin-bridge'), { value: handler });
})();)JS";

// Must stay equal to the name the marker script looks up under `window.webkit.messageHandlers`; if
// the two differ, the script finds no handler and returns before it installs the token wrapper.
constexpr const char* kHandlerName = "voxmerin";

// --- the voxmerin:// scheme ----------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  // The text goes in as an argument of "%s", so a percent sign in it is never read as a format
  // directive. The request does not take the error over, hence the free afterwards.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `data` is the raw Impl pointer handed over by register_scheme, so the Impl has to live as long
// as the web context can still ask for assets. Each failure finishes the request with an error,
// since a request left unfinished would keep the page waiting.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // The flag keeps percent escapes in the path as they were sent, so resolve_asset receives the
  // encoded form.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed) return finish_not_found(request, "malformed address");
  // Host and path are copied into strings because the pointers belong to `parsed`, which is
  // released just below; a missing part becomes an empty string.
  const std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  const std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  g_uri_unref(parsed);
  const EmbeddedAssetTable* table = impl->context.assets;
  if (host != "localhost" || !table) return finish_not_found(request, "not found");
  const EmbeddedAsset* asset = resolve_asset(*table, path);
  if (!asset) return finish_not_found(request, "not found");
  std::optional<std::string> bytes = decompress_asset(*asset);
  if (!bytes) return finish_not_found(request, "damaged asset");

  const std::string_view mime = mime_type_for_path(asset->path);
  // Read before the move on the next line, which leaves `bytes` without its contents.
  const gsize size = bytes->size();
  auto* owned = new std::string(std::move(*bytes));
  // The body points straight into the heap string without another copy. The free function deletes
  // that string once the last reference to the GBytes goes; the stream holds its own reference, so
  // ours can be dropped at once.
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // A string_view need not end in a null byte, so a temporary string supplies the C text for the
  // length of the call.
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (mime == "text/html") {
    // The policy is built anew for each HTML response, with a fresh nonce and the script hashes of
    // this very asset; a policy kept from an earlier response would carry an old nonce.
    const std::string policy = policy_for_page(impl->context.content_security_policy, table->hashes_for(asset->path),
                                               impl->context.global_script_hashes, make_policy_nonce());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, so they are not released here, unlike the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- messages from a page ---------------------------------------------------

std::string string_property(JSCValue* object, const char* name) {
  // The getter returns a new reference, so it is released on the way out whatever its type. A
  // property that is absent or not a string gives an empty string, which callers cannot tell from
  // a real empty one.
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) {
  // The loop below indexes both texts by the length of `a`, so the lengths must match first.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every byte pair: 'a' against 'c' is 0x61 ^ 0x63 = 0x02, and
  // since bits are only ever added, later equal bytes cannot clear it.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only a real JavaScript `true` counts: 1 or "true" gives false, as does an `object` that is null
// or not an object.
bool bool_property(JSCValue* object, const char* name) {
  if (!object || !jsc_value_is_object(object)) return false;
  JSCValue* value = jsc_value_object_get_property(object, name);
  const bool out = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return out;
}

// Adds to string_property the check that `object` is an object at all, for optional values such as
// `args`, which is undefined when the page sent none.
std::string string_or_empty(JSCValue* object, const char* name) {
  if (!object || !jsc_value_is_object(object)) return {};
  return string_property(object, name);
}

// Calls `fn` with each element of the array under `name` of `object`.
void for_each_element(JSCValue* object, const char* name, const std::function<void(JSCValue*)>& fn) {
  if (!object || !jsc_value_is_object(object)) return;
  JSCValue* array = jsc_value_object_get_property(object, name);
  if (array && jsc_value_is_array(array)) {
    JSCValue* length = jsc_value_object_get_property(array, "length");
    // Anything but an array never gets here, and an empty array gives 0, so `fn` is not called in
    // either case.
    const int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(array, static_cast<guint>(i));
      // The element is only lent to `fn`: its reference is dropped right after, so a callback that
      // wants to keep it must take its own.
      fn(item);
      g_object_unref(item);
    }
  }
  if (array) g_object_unref(array);
}

// Elements that are not strings are skipped rather than converted: ["png", 3, "jpg"] gives two
// entries.
std::vector<std::string> string_array(JSCValue* object, const char* name) {
  std::vector<std::string> out;
  for_each_element(object, name, [&](JSCValue* item) {
    if (!jsc_value_is_string(item)) return;
    gchar* text = jsc_value_to_string(item);
    out.emplace_back(text);
    g_free(text);
  });
  return out;
}

// Builds the request from untrusted page values without failing: whatever is missing or of the
// wrong type turns into an empty string, false or an empty list. The parent is the sending
// window's label, not something the page can choose.
FileDialogRequest file_request(JSCValue* args, const std::string& label) {
  FileDialogRequest request;
  request.title = string_or_empty(args, "title");
  request.multiple = bool_property(args, "multiple");
  request.directory = bool_property(args, "directory");
  request.default_path = string_or_empty(args, "defaultPath");
  request.parent = label;
  for_each_element(args, "filters", [&](JSCValue* f) {
    FileFilter filter{string_or_empty(f, "name"), {}};
    // Extensions come without a dot and become glob patterns: "png" turns into "*.png".
    for (const auto& ext : string_array(f, "extensions")) filter.patterns.push_back("*." + ext);
    request.filters.push_back(std::move(filter));
  });
  return request;
}

std::string json_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before each item but the first, so two items give ["a","b"] and none gives [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_quote(items[i]);
  return out + "]";
}

// A reply kept until the answer is known; answered on the main thread.
struct PendingReply {
  // Takes its own references to both objects, since the handler returns before a late answer
  // exists. Copying is deleted because two copies would release the same references twice.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// The reply is the object {"ok": true, "value": …} or {"ok": false, "error": …}.
void send_reply(PendingReply& pending, bool ok, const std::string& json) {
  // `json` is pasted in as it stands, so it must already be JSON text, error messages included,
  // which is why callers pass them through json_quote. With ok and 7 the envelope is
  // {"ok":true,"value":7}.
  const std::string envelope = ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
  JSCValue* value = jsc_value_new_from_json(pending.context, envelope.c_str());
  // Text that does not parse leaves an exception in the page's context. It is cleared before the
  // fixed fallback envelope is parsed, so that the page still gets an answer and no stale
  // exception stays behind.
  if (!value || jsc_context_get_exception(pending.context)) {
    jsc_context_clear_exception(pending.context);
    if (value) g_object_unref(value);
    value = jsc_value_new_from_json(pending.context,
                                    "{\"ok\":false,\"error\":\"the command answered with malformed JSON\"}");
  }
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

// The JSON text of a property; "null" when it is absent, null or undefined.
std::string json_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out = "null";
  if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    // The conversion can give null for a value with no JSON form, such as a function; the result
    // then stays "null", and g_free accepts the null pointer.
    gchar* json = jsc_value_to_json(value, 0);
    if (json) out = json;
    g_free(json);
  }
  if (value) g_object_unref(value);
  return out;
}

// Gives the id only for a whole number from 0 to 2^53 - 1, the range in which a double holds every
// integer exactly. The bounds are tested before the cast, because casting a double outside the
// target's range is undefined. 3.5 casts to 3, which differs from 3.5, so it gives no id.
std::optional<uint64_t> id_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<uint64_t> out;
  if (value && jsc_value_is_number(value)) {
    const double d = jsc_value_to_double(value);
    if (d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<uint64_t>(d))) {
      out = static_cast<uint64_t>(d);
    }
  }
  if (value) g_object_unref(value);
  return out;
}

}  // namespace

// Creates the web context, with its data and cache under the configured directory if there is one
// and in WebKit's default places otherwise, then makes the asset scheme known to it.
void Shell::Impl::register_scheme() {
  if (!options.data_directory.empty()) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", options.data_directory.c_str(), "base-cache-directory",
                                        (options.data_directory + "/cache").c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    web_context = webkit_web_context_new();
  }
  // `this` goes in as a raw pointer with no destroy callback: the registration does not keep the
  // Impl alive.
  webkit_web_context_register_uri_scheme(web_context, kAssetScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marking the scheme secure lets its pages count as secure contexts, as https pages do; the next
  // call lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

namespace {

// The page's message inside the envelope {token, message} that the shell's
// script adds on our own pages; null for anything else.
JSCValue* unwrap_message(JSCValue* envelope, const std::string& token) {
  // The token is compared before the message is looked at. A missing or non-string token reads as
  // an empty string and so fails against the window's token.
  if (!jsc_value_is_object(envelope) || !same_token(string_property(envelope, "token"), token)) return nullptr;
  JSCValue* message = jsc_value_object_get_property(envelope, "message");
  // The reference passes to the caller, who must release it; a message that is not an object is
  // released here instead.
  if (message && jsc_value_is_object(message)) return message;
  if (message) g_object_unref(message);
  return nullptr;
}

// Runs for each message a page posts and returns TRUE throughout, which tells WebKit that the
// reply is handled here, now or later. `data` is the WindowRecord given to attach_bridge, so the
// record must keep its address while the signal is connected.
gboolean on_message(WebKitUserContentManager*, JSCValue* envelope, WebKitScriptMessageReply* reply, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto impl = record->shell.lock();
  // Shared by the immediate answers below and by the responders, which may outlive this call.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(envelope));
  auto answer_now = [&](bool ok, const std::string& json) { send_reply(*pending, ok, json); };
  if (!impl) return TRUE;
  JSCValue* message = unwrap_message(envelope, record->bridge_token);
  if (!message) {
    answer_now(false, json_quote("the command bridge is not available to this page"));
    return TRUE;
  }
  std::unique_ptr<JSCValue, decltype(&g_object_unref)> message_ref(message, g_object_unref);
  // Copied, because tasks that run later must name the window without touching the record, which
  // may be gone by then.
  const std::string label = record->label;
  std::weak_ptr<Shell::Impl> weak = impl;
  // An answer from any thread goes back through the main loop.
  // The reply object is let go on the main thread: the last reference moves
  // with the answer.
  auto make_responder = [weak, pending](const std::string& command) {
    return Responder(
        [weak, pending](bool ok, std::string json) mutable {
          auto impl = weak.lock();
          if (!impl) return;
          impl->post([pending = std::move(pending), ok, json = std::move(json)] { send_reply(*pending, ok, json); });
        },
        command);
  };
  // From here on `message` is known to be an object, which string_property and json_property rely
  // on.
  const std::string kind = string_property(message, "kind");
  if (kind == "invoke") {
    // The arguments travel as JSON text, "null" if the page sent none; the command's answer comes
    // back through the responder.
    Invocation invocation{string_property(message, "cmd"), json_property(message, "args"), label,
                          make_responder(string_property(message, "cmd"))};
    Shell::Impl::dispatch(impl, std::move(invocation));
    return TRUE;
  }
  if (kind == "listen" || kind == "unlisten") {
    const std::string op(kind == "listen" ? shell_op::event_listen : shell_op::event_unlisten);
    const std::string event = string_property(message, "event");
    // The capability is checked before the event name, so a window without the right learns only
    // that the operation is not allowed. Unlisten also needs a valid event name, though the
    // listener is found by id alone.
    if (!impl->context.capabilities.allows_operation(label, op)) {
      answer_now(false, json_quote(operation_not_allowed_text(op, label)));
    } else if (!is_valid_event_name(event)) {
      answer_now(false, json_quote(fmt::format("invalid event name `{}`", event)));
    } else if (kind == "listen") {
      const uint64_t id = impl->next_listener_id++;
      std::string target = string_property(message, "target");
      // deliver_event reads the listeners under the same mutex. An empty target means the listener
      // takes the event whichever window it is addressed to.
      std::lock_guard lock(impl->mutex);
      record->listeners[id] = WindowRecord::Listener{event, std::move(target)};
      impl->transcribe(fmt::format("{{\"window\":{},\"listen\":{}}}", json_quote(label), json_quote(event)));
      answer_now(true, std::to_string(id));
    } else {
      const auto id = id_property(message, "id");
      std::lock_guard lock(impl->mutex);
      // An unknown id erases nothing and a missing one is skipped; both are answered with null
      // like a successful removal, so unlistening twice does no harm.
      if (id) record->listeners.erase(*id);
      answer_now(true, "null");
    }
    return TRUE;
  }
  if (kind == "shell") {
    const std::string op = string_property(message, "op");
    // Checked before the operation is recognised: an unknown name is normally refused here, and
    // the "unknown shell operation" answer further down is reached only if a capability set lists
    // that name.
    if (!impl->context.capabilities.allows_operation(label, op)) {
      answer_now(false, json_quote(operation_not_allowed_text(op, label)));
      return TRUE;
    }
    // Window operations run after the reply, outside the message handler.
    auto window_op = [&](std::function<void(GtkWindow*)> fn) {
      answer_now(true, "null");
      // The window is looked up again by label when the task runs, since it may have closed in
      // between; then nothing happens. The page has had its reply by that time, so null means
      // accepted, not done.
      impl->post([weak, label, fn] {
        auto impl = weak.lock();
        if (!impl) return;
        if (WindowRecord* r = impl->find_window(label)) fn(GTK_WINDOW(r->window));
      });
      return TRUE;
    };
    if (op == shell_op::window_minimize) {
      return window_op([](GtkWindow* w) { gtk_window_iconify(w); });
    } else if (op == shell_op::window_toggle_maximize) {
      return window_op(toggle_maximized);
    } else if (op == shell_op::window_close) {
      return window_op([](GtkWindow* w) { gtk_window_close(w); });
    } else if (op == shell_op::window_start_dragging) {
      return window_op(begin_move_drag);
    } else if (op == shell_op::dialog_message || op == shell_op::dialog_open || op == shell_op::dialog_save) {
      JSCValue* args = jsc_value_object_get_property(message, "args");
      Responder responder = make_responder(op);
      // std::function needs a callable that can be copied; through the shared pointer all copies
      // of the task use the one responder.
      auto shared = std::make_shared<Responder>(std::move(responder));
      std::function<void()> task;
      if (op == shell_op::dialog_message) {
        MessageDialogRequest request;
        request.title = string_or_empty(args, "title");
        request.message = string_or_empty(args, "message");
        const std::string level = string_or_empty(args, "kind");
        // Any other level, a missing one included, is shown as info.
        request.kind = level == "error"     ? MessageKind::error
                       : level == "warning" ? MessageKind::warning
                                            : MessageKind::info;
        request.buttons = string_array(args, "buttons");
        request.parent = label;
        // Everything is captured by value because the task runs on the pool after this handler has
        // returned. The weak pointer keeps a waiting task from holding the shell alive.
        task = [weak, request, shared] {
          auto impl = weak.lock();
          if (!impl) return;
          auto pressed = impl->dialogs->message(request);
          shared->resolve(pressed ? std::to_string(*pressed) : "null");
        };
      } else {
        FileDialogRequest request = file_request(args, label);
        const bool save = op == shell_op::dialog_save;
        task = [weak, request, shared, save] {
          auto impl = weak.lock();
          if (!impl) return;
          if (save) {
            auto path = impl->dialogs->save(request);
            shared->resolve(path ? json_quote(*path) : "null");
          } else {
            auto paths = impl->dialogs->open(request);
            // No selection gives null. With `multiple` the page gets an array even for a single
            // file, ["/a"]; without it, just the first path as a string, "/a".
            shared->resolve(!paths             ? "null"
                            : request.multiple ? json_string_list(*paths)
                            : paths->empty()   ? "null"
                                               : json_quote(paths->front()));
          }
        };
      }
      // The request holds copies of the strings, so the script value can be released here on the
      // main thread before the task starts.
      if (args) g_object_unref(args);
      // The dialog call waits for the user, so it runs on the blocking pool and the main loop
      // stays free; the responder posts the answer back.
      impl->blocking_pool->spawn(std::move(task));
      return TRUE;
    } else {
      answer_now(false, json_quote(fmt::format("unknown shell operation `{}`", op)));
      return TRUE;
    }
  }
  answer_now(false, json_quote(fmt::format("unknown message kind `{}`", kind)));
  return TRUE;
}

}  // namespace

void Shell::Impl::attach_bridge(WindowRecord& record) {
  // Has to be set before the script is built, since on_message compares incoming tokens with this
  // same field.
  record.bridge_token = make_policy_nonce();
  std::string script = kShellMarkerScript;
  // json_quote makes each value a complete quoted literal, so the placeholders stand in the script
  // without quotes. Only the first occurrence is replaced, and a name missing from the script
  // would make `replace` throw.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string>{"__LABEL__", json_quote(record.label)},
                                    {"__TOKEN__", json_quote(record.bridge_token)}}) {
    script.replace(script.find(name), name.size(), value);
  }
  const std::string own_pages = std::string(kAssetOrigin) + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(record.content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens. The signal's detail after "::" must be the handler's name.
  g_signal_connect(record.content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), &record);
  // The null world name is the page's default script world, the one the user script above also
  // runs in; in another world the wrapper would not cover the handler that pages see.
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, kHandlerName, nullptr);
}

// An event for every window (empty label) or one window goes to each listener
// of that event whose target is any window or the addressed one.
void Shell::Impl::deliver_event(const std::string& label_or_empty, const std::string& event,
                                const std::string& payload) {
  // Taken once per call, so all windows and listeners see the same id for the same event.
  const uint64_t id = next_event_id++;
  post([this, label_or_empty, event, payload, id] {
    const std::string record_json =
        fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}", json_quote(event), id, payload);
    // Scripts are collected under the lock and evaluated after it is released, so the mutex is not
    // held during calls into WebKit.
    std::vector<std::pair<WebKitWebView*, std::string>> scripts;
    {
      std::lock_guard lock(mutex);
      for (auto& [label, record] : windows) {
        if (!label_or_empty.empty() && label != label_or_empty) continue;
        std::string script;
        for (const auto& [listener_id, listener] : record->listeners) {
          if (listener.event != event) continue;
          // A listener's target matters only when the event is addressed: sent to "main", the
          // event skips a listener with target "settings", but sent to every window it reaches
          // that listener too.
          if (!listener.target.empty() && !label_or_empty.empty() && listener.target != label_or_empty) continue;
          script += fmt::format("__VOXMERIN_IPC__.event({},{});", listener_id, record_json);
        }
        if (script.empty()) continue;
        // All calls for one window go into a single script, and the guard makes it do nothing on a
        // page that has not defined the receiving object.
        scripts.emplace_back(record->view, "if (window.__VOXMERIN_IPC__) {" + script + "}");
        transcribe(fmt::format("{{\"window\":{},\"event\":{},\"payload\":{}}}", json_quote(label), json_quote(event),
                               payload));
      }
    }
    for (const auto& [view, script] : scripts) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

void Shell::Impl::deliver_channel(const std::string& label, const std::string& script) {
  post([this, label, script] {
    // Looked up when the task runs: if the window has gone by then, the script is dropped
    // silently.
    if (WindowRecord* r = find_window(label)) {
      webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace voxmerin
