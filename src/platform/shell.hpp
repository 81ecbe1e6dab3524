// The headless desktop shell on Linux: windows, menus and the tray kept as records, operations recorded,
// events handed to subscribers, URI-scheme handlers, managed state, the main loop, window-state file,
// key-value store, launch at login and scripted dialogs.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json.hpp"
#include "platform/event_emitter.hpp"
#include "platform/invoke.hpp"
#include "core/result.hpp"

namespace morvet::platform {

// How a window is to be created.
struct WindowConfig {
  std::string label;
  std::string title;
  // The application page the window shows, relative to the embedded front-end ("index.html#/...").
  std::string url = "index.html";
  double width = 1280;
  double height = 820;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool center = false;
  std::vector<std::string> init_scripts;
};

// A window as the headless shell keeps it (logical pixels).
struct WindowRecord {
  std::string label;
  std::string title;
  std::string url;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  // The position before the window was maximized.
  double prev_x = 0;
  double prev_y = 0;
  double scale = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool centered = false;
  std::optional<int64_t> badge_count;
  std::optional<std::string> badge_label;
  std::optional<std::string> theme;
  std::optional<std::array<int, 4>> background;
  std::vector<std::string> init_scripts;
  // No resize, by the user or a page, makes the window smaller than this.
  std::optional<double> min_width;
  std::optional<double> min_height;
  // The window icon's RGBA pixels (the shell's default icon, lent), with its side lengths.
  std::span<const uint8_t> icon;
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
};

struct Display {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 1920;  // physical pixels
  int64_t height = 1080;
  double scale = 1.0;
  bool main = true;
};

struct MenuItem {
  enum class Kind { Item, Separator, Submenu, Standard };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;  // for standard items: the platform item's name ("about", "quit", ...)
  std::string accelerator;
  bool enabled = true;
  std::string role;  // "window" or "help" for the system's submenus
  std::vector<MenuItem> children;

  static MenuItem item(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children, std::string role = {});
  static MenuItem standard(std::string name);
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  int image_width = 0;
  int image_height = 0;
  bool icon_as_template = false;
  bool menu_on_left_click = false;
  std::function<void(const std::string& menu_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

enum class WindowEventKind { CloseRequested, Resized, Moved, ScaleFactorChanged, Focused, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  // Set by a close handler that keeps the window open.
  bool prevent_close = false;
};

enum class ActivationPolicy { Regular, Accessory };

enum class RunEventKind { Exit, Reopen };
struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  bool has_visible_windows = false;
};

// A request to a custom URI scheme and its answer.
struct UriRequest {
  // The label of the webview that issued the request (set by the shell, never by the page).
  std::string webview_label;
  std::string method = "GET";
  std::string uri;
  std::map<std::string, std::string> headers;
  std::string body;
};
struct UriResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};
using UriResponder = std::function<void(UriResponse)>;
using UriSchemeHandler = std::function<void(const UriRequest&, UriResponder)>;

// Which window geometry a save writes.
struct WindowStateFlags {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool fullscreen = true;
};

// One entry of a file dialog's type list: a name and the extensions it shows ("*" for every file).
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class PageLoadPhase { Started, Finished };

// One cookie of a webview's cookie store.
struct WebviewCookie {
  std::string name;
  std::string value;
  std::string domain;  // as stored: a leading "." marks a domain cookie; empty for none
  std::string path = "/";
  bool secure = false;
};

// A download that the webview performs itself: requested (the handler may change `destination`) or
// finished (with the path written, when the webview reports one).
struct NativeDownload {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::string destination;
  std::optional<std::string> written_path;
  bool success = false;
};

// How a child webview of a window is to be created (logical points, inside the window).
struct WebviewConfig {
  std::string label;
  std::string window;
  std::string url;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // Run in the main frame at the start of every document.
  std::vector<std::string> init_scripts;
  // Called when a page begins to load (the navigation is committed) and when it has finished.
  std::function<void(const std::string& label, const std::string& url, PageLoadPhase phase)> on_page_load;
  // Called on each change of the document title.
  std::function<void(const std::string& label, const std::string& title)> on_title_change;
  // Called for downloads the webview performs itself; false refuses the download.
  std::function<bool(const std::string& label, NativeDownload& download)> on_download;
};

// A child webview as the headless shell keeps it.
struct WebviewRecord {
  std::string label;
  std::string window;
  std::string url;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::vector<std::string> init_scripts;
  // Scripts evaluated in its pages, oldest first.
  std::vector<std::string> evaluated;
};

// Answers a script evaluated in a page: with the JSON text of its value ("" when it has none), now or later
// from any thread; a host that drops the responder never answers.
using ScriptResponder = std::function<void(std::string result)>;
using PageScriptHost = std::function<void(const std::string& label, const std::string& script, ScriptResponder respond)>;

enum class DialogKind { OpenFile, OpenFolder, SaveFile };
using DialogPresenter = std::function<bool(const Json& dialog)>;

// Where the pages of webviews really run (a browser). Without one the shell keeps webviews as records
// and runs their page loads in place. The host reports what pages do through the shell's
// `page_loaded`, `page_title_changed` and `webview_download`, from threads of its own.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual Status open(const std::string& label, const std::string& url, const std::vector<std::string>& init_scripts) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status reload(const std::string& label) = 0;
  virtual void close(const std::string& label) = 0;
  // Answers with the JSON text of the script's value ("" when it has none); dropping `respond` unanswered
  // is allowed.
  virtual Status eval(const std::string& label, const std::string& script, ScriptResponder respond) = 0;
  // Closes every page and ends the browser.
  virtual void stop() = 0;
};

// Decides whether a built-in operation may run for the caller: nothing, or the refusal naming it.
using OperationAuthority = std::function<Status(std::string_view operation, const Invocation& caller)>;

// What the shell tells pages about the application.
struct ShellAppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

using EventSubscriber =
    std::function<void(std::string_view event, const Json& payload, const std::optional<std::string>& window)>;

class Shell : public EventEmitter {
 public:
  // `config_dir` holds the window-state file; `tracked_windows` are the labels whose state is saved.
  explicit Shell(std::filesystem::path config_dir, std::vector<std::string> tracked_windows = {"main"});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Operations as recorded, oldest first, the newest 10,000 kept ("window.show main", "tray.create zivo-main-tray", ...).
  void record(std::string op);
  std::vector<std::string> operations() const;

  // Events: to every window (nullopt) or one; every subscriber sees every event.
  void emit(std::string_view event, const Json& payload, std::optional<std::string> window = std::nullopt) override;
  uint64_t subscribe(EventSubscriber subscriber);
  void unsubscribe(uint64_t id);

  // Windows.
  Status create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Status show_window(std::string_view label);
  Status hide_window(std::string_view label);
  Status unminimize_window(std::string_view label);
  Status minimize_window(std::string_view label);
  Status maximize_window(std::string_view label);
  Status focus_window(std::string_view label);
  Status set_window_title(std::string_view label, std::string title);
  // Kept at least at the window's minimum size.
  Status set_window_size(std::string_view label, double width, double height);
  Result<bool> is_focused(std::string_view label) const;
  Status set_background(std::string_view label, std::array<int, 4> rgba);
  Status set_theme(std::string_view label, std::string theme);
  Status set_badge_count(std::string_view label, std::optional<int64_t> count);
  Status set_badge_label(std::string_view label, std::optional<std::string> text);
  // Asks a window to close: the window-event handler may keep it open; otherwise it is destroyed.
  Status close_window(std::string_view label);
  void destroy_window(std::string_view label);
  void set_dock_visible(bool visible);
  bool dock_visible() const;
  void set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;

  // Child webviews of windows, by label (unique across webviews). The headless layer runs their page loads
  // in place: a creation, navigation or reload reports "started" then "finished" to the page-load handler.
  Status create_webview(WebviewConfig config);
  bool has_webview(std::string_view label) const;
  std::optional<WebviewRecord> webview(std::string_view label) const;
  std::vector<std::string> webview_labels() const;
  Status set_webview_position(std::string_view label, double x, double y);
  Status set_webview_size(std::string_view label, double width, double height);
  Result<std::string> webview_url(std::string_view label) const;
  Status navigate_webview(std::string_view label, std::string url);
  Status reload_webview(std::string_view label);
  Status close_webview(std::string_view label);
  // Evaluates a script in the webview's page; the page host answers the callback (when given).
  Status eval_webview(std::string_view label, std::string script, ScriptResponder callback = {});
  void set_page_script_host(PageScriptHost host);
  // Makes reading a webview's address fail, as a page in a broken state does (tests).
  void set_webview_url_unreadable(std::string_view label, bool unreadable);
  // The webview's cookie store: all cookies, or those a request to `url` carries (domain, path, Secure).
  void set_webview_cookies(std::string_view label, std::vector<WebviewCookie> cookies);
  Result<std::vector<WebviewCookie>> webview_cookies(std::string_view label) const;
  Result<std::vector<WebviewCookie>> webview_cookies_for_url(std::string_view label, std::string_view url) const;
  // What a page does: changes its title, or has the webview download a file (the handlers run in place).
  // Runs webview pages in `host` from now on (stopped with the shell or when replaced).
  void set_page_host(std::shared_ptr<PageHost> host);
  std::shared_ptr<PageHost> page_host() const;
  // What a page does: loads (committed, finished), changes its title, or has the webview download a
  // file (the handlers run in place).
  void page_loaded(std::string_view label, const std::string& url, PageLoadPhase phase);
  void page_title_changed(std::string_view label, const std::string& title);
  bool webview_download(std::string_view label, NativeDownload& download);

  // What a user does, for tests and the bridge's driver.
  void user_move_window(std::string_view label, double x, double y);
  void user_resize_window(std::string_view label, double width, double height);
  void user_choose_app_menu(const std::string& id);
  void user_choose_tray_menu(const std::string& id);
  void user_tray_icon(const TrayIconEvent& event);
  void user_dock_reopen();

  // The system's displays (one 1920x1080 display at scale 1 unless set).
  void set_displays(std::vector<Display> displays);
  std::vector<Display> displays() const;

  // Menus and tray.
  Status set_app_menu(std::vector<MenuItem> menu);
  std::optional<std::vector<MenuItem>> app_menu() const;
  Status create_tray(TrayIconSpec entry);
  Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu);
  std::optional<TrayIconSpec> tray(std::string_view id) const;

  // Handlers registered when the application is built.
  void set_window_event_handler(std::function<void(const std::string& label, WindowEvent&)> handler);
  void set_app_menu_handler(std::function<void(const std::string& id)> handler);
  void set_run_event_handler(std::function<void(const RunEvent&)> handler);

  // Built-in operations that pages invoke ("window:show", "event:emit", ...). Each one passes the
  // authority first: without one every operation is refused. When the shell shows a foreign page in the
  // named webview (or window), that page's origin is the caller's, whatever the caller claims.
  void set_operation_authority(OperationAuthority authority);
  Result<Json> invoke_builtin(std::string_view operation, const Json& args, Invocation caller);
  Invocation resolve_invocation(Invocation claimed) const;
  void set_app_info(ShellAppInfo info);
  ShellAppInfo app_info() const;
  // The icon of every window created from now on: RGBA pixels lent for the life of the shell.
  void set_default_window_icon(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

  // Custom URI schemes (asynchronous: the handler may answer later from any thread).
  void register_uri_scheme(std::string scheme, UriSchemeHandler handler);
  bool handle_uri(const std::string& scheme, const UriRequest& request, UriResponder responder) const;
  std::vector<std::string> uri_schemes() const;

  // Managed state: at most one value per type; a second one is refused.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(state_mu_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard<std::mutex> g(state_mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The main loop: tasks posted from any thread run on the thread that calls run().
  void post(std::function<void()> task);
  // Runs until an exit is requested; returns the exit code. The exit run-event is delivered first.
  int run();
  // False when the loop has already finished.
  bool request_exit(int code);
  bool exit_requested() const;
  std::optional<int> exit_code() const;

  // Window-state file (".window-state.json" in the configuration folder), keyed by window label.
  std::filesystem::path window_state_path() const;
  Status save_window_state(const WindowStateFlags& flags = {});

  // Key-value store of the shell (in memory; the front-end's preferences).
  void kv_set(const std::string& key, Json value);
  std::optional<Json> kv_get(const std::string& key) const;
  bool kv_delete(const std::string& key);

  // Launch at login: a per-user autostart entry ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart).
  std::filesystem::path autostart_entry_path() const;
  Result<bool> autostart_is_enabled() const;
  Status autostart_enable();
  Status autostart_disable();

  // Dialogs answer from a script of answers first; with none queued they go to the dialog presenter
  // and wait for its answer, and without a presenter they are cancelled (nullopt).
  void queue_dialog_answer(std::optional<std::vector<std::string>> paths);
  // Shows an open dialog (its JSON record) to whoever can answer it; false when no one can, which
  // cancels the dialog at once. An unanswered dialog is cancelled after `timeout`.
  void set_dialog_presenter(DialogPresenter presenter, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  void clear_dialog_presenter();
  // Answers an open dialog (nullopt cancels it); the paths are checked as a user's choice is, and a
  // refused answer leaves the dialog open.
  Status answer_dialog(uint64_t id, std::optional<std::vector<std::string>> paths);
  // Cancels every open dialog.
  void cancel_dialogs();
  std::optional<std::vector<std::string>> pick_files(std::string_view title);
  // A single-file open dialog with the filters in the order given; records them with the title.
  std::optional<std::string> pick_file(std::string_view title, const std::vector<DialogFilter>& filters = {});
  std::optional<std::string> pick_folder(std::string_view title);
  std::optional<std::string> save_file(std::string_view title, std::string_view default_name,
                                       const std::vector<DialogFilter>& filters = {});
  // The same with a starting folder and a parent window (either may be absent).
  std::optional<std::string> save_file(std::string_view title, std::string_view default_name,
                                       const std::optional<std::filesystem::path>& start_folder,
                                       const std::optional<std::string>& parent_window);

 private:
  WindowRecord* find_locked(std::string_view label);
  const WindowRecord* find_locked(std::string_view label) const;
  Status window_op(std::string_view label, const char* op, const std::function<void(WindowRecord&)>& change);
  void window_event(const std::string& label, WindowEvent& event);

  std::filesystem::path config_dir_;
  std::vector<std::string> tracked_;

  mutable std::mutex mu_;
  // The newest operations only: the shell records every event it emits, for as long as the app runs.
  struct OperationLog {
    static constexpr size_t kKept = 10000;
    std::deque<std::string> items;
    void push_back(std::string op) {
      if (items.size() >= kKept) items.pop_front();
      items.push_back(std::move(op));
    }
  };
  OperationLog ops_;
  std::vector<WindowRecord> windows_;
  struct WebviewEntry {
    WebviewRecord record;
    std::function<void(const std::string&, const std::string&, PageLoadPhase)> on_page_load;
    std::function<void(const std::string&, const std::string&)> on_title_change;
    std::function<bool(const std::string&, NativeDownload&)> on_download;
    std::vector<WebviewCookie> cookies;
    bool url_unreadable = false;
  };
  WebviewEntry* find_webview_locked(std::string_view label);
  const WebviewEntry* find_webview_locked(std::string_view label) const;
  void page_load(std::string_view label);
  std::vector<WebviewEntry> webviews_;
  PageScriptHost page_host_;
  std::shared_ptr<PageHost> pages_;
  std::vector<Display> displays_;
  bool dock_visible_ = true;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::optional<std::vector<MenuItem>> app_menu_;
  std::vector<std::shared_ptr<TrayIconSpec>> trays_;
  std::map<std::string, UriSchemeHandler> schemes_;
  OperationAuthority authority_;
  ShellAppInfo app_info_;
  std::span<const uint8_t> default_icon_;
  uint32_t default_icon_width_ = 0;
  uint32_t default_icon_height_ = 0;
  std::map<std::string, Json> kv_;
  std::deque<std::optional<std::vector<std::string>>> dialog_answers_;
  std::optional<std::vector<std::string>> ask_dialog(DialogKind kind, std::string_view title,
                                                     const std::vector<DialogFilter>& filters,
                                                     std::string_view default_path, bool multiple);
  struct OpenDialog {
    DialogKind kind = DialogKind::OpenFile;
    bool multiple = false;
    bool done = false;
    std::optional<std::vector<std::string>> answer;
  };
  std::mutex dialog_mu_;
  std::condition_variable dialog_cv_;
  DialogPresenter dialog_presenter_;
  std::chrono::milliseconds dialog_timeout_{120000};
  uint64_t next_dialog_ = 1;
  std::map<uint64_t, OpenDialog> open_dialogs_;

  mutable std::mutex handler_mu_;
  std::function<void(const std::string&, WindowEvent&)> window_handler_;
  std::function<void(const std::string&)> app_menu_handler_;
  std::function<void(const RunEvent&)> run_handler_;

  mutable std::mutex sub_mu_;
  uint64_t next_sub_ = 1;
  std::vector<std::pair<uint64_t, EventSubscriber>> subscribers_;

  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;

  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool loop_done_ = false;
};

}  // namespace morvet::platform
