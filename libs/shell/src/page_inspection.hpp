#pragma once

// The control socket's own commands for tests that look into a window. Only
// the socket answers them: no page can reach them through the bridge.
//
//   test_page_text               the text of the page's content area
//                                ([data-testid=main-content], else the body),
//                                a newline and the document title
//   test_screenshot {"path"}     writes a PNG of the window as the X server
//                                shows it; answers {"width","height"}
//   test_evaluate {"script"}     runs `script` as the body of an async
//                                function in the page; answers the JSON of
//                                what it returns (null for nothing), or the
//                                text of what it threw as the error
//
// The request's "window" names the window.

#include <voxmerin/shell/ipc.hpp>

namespace voxmerin {

class Shell;

// Answers `call` when it is one of the commands above (true); false, without
// answering, for any other command.
bool answer_page_inspection(Shell& shell, Invocation& call);

}  // namespace voxmerin
