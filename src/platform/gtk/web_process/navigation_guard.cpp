// The web-process half of the top-level navigation guard. WebKit loads this module into
// every web process of the application's web context. The application's side cannot tell
// which frame a navigation targets before it is loaded; here the top frame's navigations
// are seen before their request leaves: the web page's address turns into the new URL when
// its top frame starts loading it, and the request for that document follows. Each one is
// put to the application, which judges it; a refused one is stopped before anything is
// sent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/navigation_guard_protocol.hpp"

namespace {

namespace guard = brisel::platform::gtk::navigation_guard;
using Clock = std::chrono::steady_clock;

enum class Verdict { Load, Refuse, Unjudged };

// The connection to the application, made on the first question and kept.
class Judge {
 public:
  void set_address(std::string address) { address_ = std::move(address); }

  Verdict ask(std::uint64_t page, std::string_view url) {
    if (address_.empty()) return Verdict::Unjudged;
    const std::string question = std::to_string(++sequence_) + "\n" + std::to_string(page) + "\n" + std::string(url);
    if (question.size() > guard::kMaxMessage) return Verdict::Refuse;
    if (!send_frame(question)) {
      // The application may have dropped a connection that sat idle: one fresh try.
      disconnect();
      if (!send_frame(question)) return Verdict::Unjudged;
    }
    const auto deadline = Clock::now() + guard::kAnswerTimeout;
    const std::string prefix = std::to_string(sequence_) + "\n";
    while (true) {
      // No answer in time: the application is stalled, and a refusal would leave the page
      // unable to move; it judges the document when its response arrives instead.
      auto answer = read_frame(deadline);
      if (!answer) return Verdict::Unjudged;
      // Answers to questions that timed out earlier arrive late: skip them.
      if (!answer->starts_with(prefix)) continue;
      return answer->substr(prefix.size()) == "1" ? Verdict::Load : Verdict::Refuse;
    }
  }

 private:
  bool connect_now() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (address_.size() + 1 > sizeof address.sun_path) return fail();
    // An abstract name: a leading NUL, then the name, no terminator.
    std::memcpy(address.sun_path + 1, address_.data(), address_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail();
    return true;
  }

  bool fail() {
    disconnect();
    return false;
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_frame(const std::string& payload) {
    if (fd_ < 0 && !connect_now()) return false;
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    frame += payload;
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads exactly count bytes before the deadline; false on time-out or a closed
  // connection (which is then dropped).
  bool read_exact(char* out, std::size_t count, Clock::time_point deadline) {
    std::size_t have = 0;
    while (have < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, out + have, count - have, 0);
      if (n <= 0) {
        disconnect();
        return false;
      }
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_frame(Clock::time_point deadline) {
    if (fd_ < 0) return std::nullopt;
    unsigned char header[4];
    if (!read_exact(reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
    if (size > guard::kMaxMessage) {
      disconnect();
      return std::nullopt;
    }
    std::string payload(size, '\0');
    if (!read_exact(payload.data(), size, deadline)) return std::nullopt;
    return payload;
  }

  std::string address_;
  int fd_ = -1;
  std::uint64_t sequence_ = 0;
};

Judge& judge() {
  static Judge instance;
  return instance;
}

// Scripts of the guard run in a world of their own, so the page cannot replace what they call.
WebKitScriptWorld* guard_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("brisel-navigation-guard");
  return world;
}

struct PageState {
  std::string top_request;  // the last request of a top-level document
  std::string refused;      // the last refused top-level URL
  bool restoring = false;
};

PageState& page_state(WebKitWebPage* page) {
  static GQuark key = g_quark_from_static_string("brisel-navigation-guard");
  auto* state = static_cast<PageState*>(g_object_get_qdata(G_OBJECT(page), key));
  if (state == nullptr) {
    state = new PageState();
    g_object_set_qdata_full(G_OBJECT(page), key, state, [](gpointer p) { delete static_cast<PageState*>(p); });
  }
  return *state;
}

void run_in_top_frame(WebKitWebPage* page, const char* script) {
  // Deprecated for site isolation, which this application does not turn on: the top frame
  // then always lives in the page's process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, guard_world());
  if (context == nullptr) return;
  JSCValue* result = jsc_context_evaluate(context, script, -1);
  if (result != nullptr) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

// The page's address stays on a stopped navigation's URL. Writing the current document's
// own URL back as its history entry puts it right, so the next navigation to that URL is
// seen again and a frame's request for it is not taken for the top frame's.
gboolean restore_address(gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  PageState& state = page_state(page);
  const char* address = webkit_web_page_get_uri(page);
  if (address != nullptr && state.refused == address) {
    state.restoring = true;
    run_in_top_frame(page, "try { history.replaceState(history.state, '', location.href); } catch (e) {}");
    state.restoring = false;
  }
  return G_SOURCE_REMOVE;
}

void stop_top_level(WebKitWebPage* page, std::string_view url) {
  page_state(page).refused = std::string(url);
  run_in_top_frame(page, "window.stop();");
  g_idle_add_full(G_PRIORITY_HIGH, &restore_address, g_object_ref(page), g_object_unref);
}

bool is_about(std::string_view url) {
  return url.size() >= 6 && g_ascii_strncasecmp(url.data(), "about:", 6) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  PageState& state = page_state(page);
  // Fetch metadata, which WebKit sends to secure origins, names the destination exactly:
  // "document" is a top-level navigation and nothing else.
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* destination = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  bool top_level = false;
  if (destination != nullptr) {
    top_level = std::string_view(destination) == "document";
  } else if (redirected != nullptr) {
    const char* from = webkit_uri_response_get_uri(redirected);
    top_level = from != nullptr && state.top_request == from;
  } else {
    const char* address = webkit_web_page_get_uri(page);
    top_level = address != nullptr && std::string_view(address) == uri;
  }
  if (!top_level) return FALSE;
  state.top_request = uri;
  if (judge().ask(webkit_web_page_get_id(page), uri) != Verdict::Refuse) return FALSE;
  stop_top_level(page, uri);
  return TRUE;  // and the request is dropped
}

// about: documents load without a request: the page's address is the only sign of them.
void on_address_changed(GObject* object, GParamSpec*, gpointer) {
  auto* page = WEBKIT_WEB_PAGE(object);
  if (page_state(page).restoring) return;
  const char* address = webkit_web_page_get_uri(page);
  if (address == nullptr || !is_about(address)) return;
  if (judge().ask(webkit_web_page_get_id(page), address) == Verdict::Refuse) stop_top_level(page, address);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(&on_send_request), nullptr);
  g_signal_connect(page, "notify::uri", G_CALLBACK(&on_address_changed), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
    judge().set_address(g_variant_get_string(variant, nullptr));
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
