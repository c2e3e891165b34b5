// The smallest WebKitGTK program: one GTK window with one web view showing a
// short page, the toolkit's defaults everywhere. The windows benchmark
// measures the desktop program's memory against it. Prints "painted" once the
// page has drawn a frame on screen, and runs until it is told to end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>minimal</title></head>"
    "<body><p>A minimal WebKitGTK page.</p>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.painted.postMessage(1)))</script></body></html>";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("painted\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
