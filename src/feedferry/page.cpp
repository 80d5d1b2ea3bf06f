#include "feedferry/page.hpp"

#include "feedferry/escape.hpp"

namespace ferry::feedferry {
namespace {

// The page's fixed text around the three fields. The line feed after the <pre> start tag
// is eaten by the HTML parser, so a file that starts with an empty line keeps it.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>WebSocket Example</title>\n"
    "</head>\n"
    "<body>\n"
    "<pre id=\"fileData\">\n";
constexpr std::string_view kScriptOpen =
    "</pre>\n"
    "<script>\n"
    "(function () {\n"
    "  var view = document.getElementById(\"fileData\");\n"
    "  var url = \"ws://";
constexpr std::string_view kScriptMiddle = "/ws?lastMod=";
// Behind a TLS-terminating proxy the page arrives over https, where a browser refuses a
// plain ws:// feed: the feed then goes over wss:// to the same host.
constexpr std::string_view kScriptClose =
    "\";\n"
    "  if (location.protocol === \"https:\") url = \"wss\" + url.slice(2);\n"
    "  var feed = new WebSocket(url);\n"
    "  feed.onclose = function () {\n"
    "    view.textContent = \"Connection closed\";\n"
    "  };\n"
    "  feed.onmessage = function (event) {\n"
    "    console.log(\"file updated\");\n"
    "    view.textContent = event.data;\n"
    "  };\n"
    "})();\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string RenderPage(const PageFields& f) {
  std::string data = EscapeHtmlText(f.data), host = EscapeJsString(f.host), mod = EscapeJsString(f.lastMod);
  std::string out;
  out.reserve(kHead.size() + kScriptOpen.size() + kScriptMiddle.size() + kScriptClose.size() + data.size() +
              host.size() + mod.size());
  out.append(kHead).append(data).append(kScriptOpen).append(host).append(kScriptMiddle).append(mod).append(
      kScriptClose);
  return out;
}

}  // namespace ferry::feedferry
