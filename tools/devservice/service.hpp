// The local service: the desktop API, the realtime WebSocket and a minimal web application
// on loopback, with a token model and per-route scripting for tests.
//
// One `Service` runs its own I/O thread from construction to destruction; every member
// function may be called from any thread. The destructor closes every listener, connection
// and held request and joins the thread.
//
// Two origins: the API (REST + WebSocket) and the web application (pages, the page's own
// cookie-session endpoints). With `Options::tls` both speak TLS with a certificate made at
// start and signed by a throw-away CA whose PEM is exposed for the client's test CA option.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/tls_material.hpp"

namespace brisel::devservice {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t api_port = 0;  // 0: an ephemeral port
  std::uint16_t web_port = 0;
  bool tls = false;
  // The API port also speaks TLS (told apart by the connection's first bytes), with the
  // same routes: a dev build speaks plain HTTP to the service and HTTPS to its update host,
  // which the updater insists on. Ignored when `tls` is set.
  bool api_also_tls = false;
  // The certificate authority and server certificate to use instead of ones made at start
  // (a dev build trusts the CA it made at configure time).
  std::optional<TlsMaterial> tls_material{};
  // Update packages read from this folder at each request: GET "/manifests/desktop-updater.json"
  // answers its desktop-updater.json, GET "/releases/<name>" its file <name> (a plain file
  // name only). Files served by serve_file() come first.
  std::optional<std::filesystem::path> update_dir{};
  // The names the server certificate is valid for (subjectAltName, OpenSSL's notation).
  std::string tls_names = "IP:127.0.0.1,DNS:localhost";

  std::chrono::seconds access_token_lifetime{15 * 60};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  std::chrono::seconds ticket_lifetime{60};
  std::chrono::seconds grant_lifetime{120};

  // The WebSocket upgrade must carry exactly this Origin; empty means the web origin of
  // this service (web_app_url()).
  std::string allowed_origin{};
  // Sent on every accepted WebSocket right after the handshake; none sends nothing.
  std::optional<std::string> ready_frame = R"({"type":"ready","data":{"soundOwnership":{"leaseMs":30000}}})";
  // How long the home page's "push" buttons wait before the frame goes out.
  std::chrono::milliseconds web_push_delay{3000};
  // Follows every pushed "notification.created" with a "notification.sound.assigned" lease.
  bool assign_sound_leases = false;
  // Answers the desktop's heartbeat {"type":"ping","id":X} with {"type":"pong","id":X}.
  bool answer_heartbeats = true;

  // For benchmarks, which show the home page in the application and in a bare web view
  // alike: a visitor without a web session is signed in as the demo user; the home page
  // tells the service when it has loaded (a POST of "/dev/page-loaded"); and with a tick the
  // home page is long and scrolls one step every tick.
  bool web_auto_sign_in = false;
  bool report_page_loads = false;
  std::optional<std::chrono::milliseconds> page_scroll_tick{};
  // A home page long enough to scroll through with the wheel for a while (the page-driven
  // tick above gets the same page).
  bool long_page = false;

  // Creates the demo user (see demo_email()) with one organisation and a few notifications,
  // unless the state file already holds that user.
  bool seed_demo = false;

  // Keeps the model across restarts: users, organisations, signed-in devices with their
  // refresh tokens, notifications and web-application sessions (tokens and cookies only as
  // digests). Read at start, written whole after every change; none keeps it in memory.
  // An unreadable file is set aside ("<name>.unreadable") and the model starts empty.
  std::optional<std::filesystem::path> state_file{};

  // A refresh also revokes every access token issued before it to the same device, as
  // services that allow one live access token per device do.
  bool rotation_revokes_access_tokens = false;
};

struct Header {
  std::string name{};
  std::string value{};
  friend bool operator==(const Header&, const Header&) = default;
};

enum class Origin { Api, Web };

// One request as it arrived, before any interpretation.
struct LoggedRequest {
  Origin origin = Origin::Api;
  std::string method{};           // "GET", "POST", ...
  std::string target{};           // the raw request target, exactly as sent
  std::string path{};             // target up to "?", still percent-encoded
  std::string query{};            // after "?", empty when none
  std::vector<Header> headers{};  // in arrival order, names as sent
  std::string body{};
  std::optional<std::string> tls_server_name{};  // the TLS client's SNI, when it sent one

  // The first header of that name (case-insensitive), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

// A gate that holds scripted requests until the test opens it.
class Hold {
 public:
  Hold();
  // Opens the gate: every request waiting on it continues, and later ones pass at once.
  void release();
  // How many requests have reached the gate so far.
  [[nodiscard]] std::size_t arrived() const;
  // Waits until at least `count` requests reached the gate; false on time-out.
  [[nodiscard]] bool wait_arrived(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;
  [[nodiscard]] const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// What to do with the connection instead of (or after) answering.
enum class Fault {
  None,   // answer normally
  Close,  // close the connection without answering (after delay and hold)
  Reset,  // reset the connection (RST) without answering
  Hang,   // never answer; the connection is closed when the service stops
};

// One scripted answer. Answers are queued per route and taken first-in first-out; a
// route with a non-empty queue never reaches the model.
struct ScriptedAnswer {
  unsigned status = 200;
  std::string body{};  // sent as given: malformed JSON, duplicate keys, HTML, empty...
  // Sent in this order. When none is named "Content-Type" and the body is not empty,
  // "application/json" is added.
  std::vector<Header> headers{};
  std::chrono::milliseconds delay{0};  // before answering (or before the fault)
  std::shared_ptr<Hold> hold{};        // waits on this gate before answering
  Fault fault = Fault::None;
  // After delay and hold, let the model answer instead of status/body/headers.
  bool use_model = false;
  // With use_model: the model takes the request when it arrives, before the delay, hold or
  // fault; its answer is what goes out afterwards (if anything does). A service that
  // carries out a request whose answer comes too late, or never.
  bool model_first = false;

  [[nodiscard]] static ScriptedAnswer json(unsigned status, std::string body);
  [[nodiscard]] static ScriptedAnswer error(unsigned status, std::string_view code, std::string_view message);
  [[nodiscard]] static ScriptedAnswer held(std::shared_ptr<Hold> gate);  // then the model answers
  [[nodiscard]] static ScriptedAnswer failing(Fault fault);
};

// Organisation, user and membership as the model holds them.
struct UserSpec {
  std::string email{};
  std::string display_name{};
  // One organisation is created per name; the user is a member of each.
  std::vector<std::string> organization_names = {"Demo organisation"};
};

struct SeededUser {
  std::string user_id{};
  std::string email{};
  std::vector<std::string> organization_ids{};  // in the order of UserSpec::organization_names
  std::vector<std::string> member_ids{};        // one per organisation, same order
};

struct IssuedTokens {
  std::string access_token{};
  std::string refresh_token{};
  std::optional<std::string> organization_id{};
};

enum class RefreshTokenState { Active, Rotated, Revoked, Expired, Unknown };

// What GET "/api/v1/me/desktop-state" answers for a member.
struct DesktopStateSeed {
  std::string bucket = "open";
  std::optional<std::string> label = "Open";
  bool override_active = false;
  std::optional<std::uint64_t> next_transition_in_ms{};
  struct Block {
    std::string bucket;
    std::optional<std::string> label;
    std::int32_t start_hour = 0;
  };
  std::vector<Block> blocks = {{"open", "Open", 9}, {"protected", "Focus", 13}, {"off", "Off", 18}};
  std::int32_t current_block_index = 0;
  std::uint32_t unread_total = 0;
  std::string notifications_status = "ready";
  std::optional<std::uint64_t> important_total = 0;
};

struct NotificationSeed {
  std::string id{};  // empty: one is made
  std::optional<std::string> kind = "message";
  std::optional<std::string> priority = "normal";
  std::string target_type = "message";
  std::optional<std::string> target_channel_id{};
  std::optional<std::string> target_message_id{};
  std::optional<std::string> thread_parent_message_id{};
  std::string title = "New message";
  std::optional<std::string> body_preview{};
  bool read = false;
  bool archived = false;
};

struct CallSeed {
  std::string call_id{};  // empty: one is made
  std::string channel_id = "channel-1";
  std::optional<std::string> caller_name = "Demo caller";
  std::optional<std::string> mode = "audio";
};

enum class CallState { Ringing, Accepted, Declined, Unknown };

struct WsConnectionInfo {
  std::uint64_t id = 0;
  std::string user_id{};
  bool open = false;
  LoggedRequest upgrade;
  std::vector<std::string> received_texts{};
  std::size_t pings_received = 0;
  std::size_t pongs_received = 0;
  std::optional<std::uint16_t> client_close_code{};
};

class Service {
 public:
  // Binds both listeners and starts the I/O thread; throws std::runtime_error when a port
  // cannot be bound or TLS material cannot be made (a test set-up fault).
  explicit Service(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- where it listens (no trailing slash)
  [[nodiscard]] std::string api_base_url() const;  // http(s)://127.0.0.1:port
  [[nodiscard]] std::string web_app_url() const;   // http(s)://127.0.0.1:port
  [[nodiscard]] std::string ws_base_url() const;   // ws(s)://127.0.0.1:port of the API
  [[nodiscard]] std::uint16_t api_port() const;
  [[nodiscard]] std::uint16_t web_port() const;

  // ---- TLS (empty when Options::tls is false)
  [[nodiscard]] std::string ca_pem() const;
  [[nodiscard]] std::string ca_file() const;  // a PEM file removed by the destructor

  // ---- the model (a user id the model does not know is a test set-up fault: it throws)
  SeededUser add_user(UserSpec spec);
  [[nodiscard]] std::optional<SeededUser> demo_user() const;    // when Options::seed_demo
  [[nodiscard]] static std::string_view demo_email() noexcept;  // "demo@brisel.test"
  // Tokens as a completed sign-in would give them; the organisation defaults to the
  // user's only one, and to none when the user has several.
  IssuedTokens issue_tokens(const std::string& user_id, std::optional<std::string> organization_id = std::nullopt);
  std::string mint_refresh_token(const std::string& user_id);
  [[nodiscard]] RefreshTokenState refresh_token_state(const std::string& refresh_token) const;
  void revoke_refresh_token(const std::string& refresh_token);
  // Every access token issued so far answers 401 from now on.
  void expire_access_tokens();
  // The web application's approval of a desktop sign-in: returns the one-time grant that
  // the callback link carries.
  std::string approve_desktop_authorization(const std::string& user_id, const std::string& state,
                                            const std::string& device_nonce, const std::string& code_challenge);
  // The same, reading state, device_nonce and code_challenge from the authorisation URL the
  // client built; none when the URL lacks one of them.
  std::optional<std::string> approve_authorize_url(const std::string& user_id, std::string_view url);
  void set_desktop_state(const std::string& user_id, DesktopStateSeed seed);
  [[nodiscard]] DesktopStateSeed desktop_state(const std::string& user_id) const;
  // Adds a notification to the user's list (newest first); with push, also sends
  // "notification.created" to the user's open WebSockets. Returns the id.
  std::string add_notification(const std::string& user_id, NotificationSeed seed, bool push = true);
  // Registers a ringing call and, with push, sends "call.ringing". Returns the call id.
  std::string ring(const std::string& user_id, CallSeed seed, bool push = true);
  [[nodiscard]] CallState call_state(const std::string& call_id) const;

  // ---- scripting: route = method ("*" for any) and raw path (without the query)
  void script(std::string method, std::string path, ScriptedAnswer answer);
  // `times` answers of 401 with {"error":"unauthorized","code":"unauthorized"}.
  void fail_unauthorized(std::string method, std::string path, int times = 1);
  [[nodiscard]] std::size_t scripted_pending(const std::string& method, const std::string& path) const;
  void clear_scripts();

  // ---- files on the API origin (update manifests and archives): a GET of exactly `path`
  // answers 200 with `body` until the file is served anew; a scripted answer comes first.
  void serve_file(std::string path, std::string body, std::string content_type = "application/octet-stream");

  // ---- request log (WebSocket upgrades included)
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();
  [[nodiscard]] bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                       std::chrono::milliseconds timeout) const;

  // ---- realtime WebSocket ("/api/v1/realtime/ws?ticket=…")
  // A scripted answer on ("GET", "/api/v1/realtime/ws") refuses the upgrade with its status.
  [[nodiscard]] std::vector<WsConnectionInfo> ws_connections() const;
  [[nodiscard]] std::size_t ws_open_count() const;
  [[nodiscard]] std::vector<std::string> ws_received_texts() const;  // every connection, arrival order
  // Operations on every open connection; each returns how many connections it reached.
  std::size_t ws_push(std::string text);
  std::size_t ws_push_binary(std::string bytes);
  std::size_t ws_ping(std::string payload = {});
  std::size_t ws_close(std::uint16_t code, std::string reason = {});
  std::size_t ws_end_tcp();    // drops the TCP connection without a close frame
  std::size_t ws_reset_tcp();  // resets the TCP connection (RST)
  // Stops reading and writing: no pongs, no frames, nothing recorded, until set false.
  std::size_t ws_set_silent(bool silent);
  std::size_t ws_push_to_user(const std::string& user_id, std::string text);

  // ---- waiting (never longer than the timeout; true when the condition held)
  [[nodiscard]] bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_ws_connections(std::size_t total_accepted, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_ws_texts(std::size_t total_received, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::devservice
