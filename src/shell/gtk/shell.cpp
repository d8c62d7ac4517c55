/*
 * Runs the GTK application: builds the hidden window and its web view at startup, serves the
 * embedded page to it, and carries the page's messages to the bridge and the answers back. A
 * message goes from on_script_message() to handle_message(), which checks the nonce and then
 * answers, opens a link or calls the bridge, while a shared PendingCall holds the reply. Bridge
 * calls that arrive before the launch hook has succeeded wait in waiting_calls_, which
 * on_startup() empties in order. Window changes and page events are moved to the main thread by
 * run_on_main(), and the quit paths meet in quit_with().
 */
#include "shell.hpp"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "app/lifecycle.hpp"
#include "main_thread.hpp"
#include "page_script.hpp"
#include "platform/paths.hpp"
#include "status_item.hpp"

namespace corvanta::gtk {

namespace {

// Turns 16 random bytes into 32 hexadecimal digits. getrandom may deliver fewer bytes than asked
// for, so the loop advances by what arrived and requests the remainder.
std::string random_nonce() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xA7 gives index 10, then index 7, and so the text
    // a7.
    nonce += kHex[b >> 4];
    nonce += kHex[b & 15];
  }
  return nonce;
}

// The slash after the origin is part of the test; without it a longer host name that merely starts
// with the same text would match.
bool is_page_uri(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
}

// Text without a valid scheme has none to compare and is refused. The scheme is lowered first,
// independent of the locale, so HTTPS counts as https.
bool is_external_scheme(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (scheme == nullptr) return false;
  std::string lower = scheme;
  g_free(scheme);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

std::filesystem::path private_folder(const char* base, const char* leaf) {
  std::filesystem::path path = std::filesystem::path(base) / "corvanta" / leaf;
  // The page's storage holds the account session: readable by the owner only.
  g_mkdir_with_parents(path.c_str(), 0700);
  return path;
}

}  // namespace

// One call of the page, answered exactly once: a call dropped without an answer rejects.
struct GtkShell::PendingCall {
  // Takes its own references on both objects, since the call can outlive the signal handler that
  // received them.
  PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The pointers are copied into the function because it may run after this object is gone. Once
  // succeed() or fail() has answered, reply is null and only the context is left to release.
  ~PendingCall() {
    // The last holder can be a worker thread; WebKit objects are only touched on the main one.
    run_on_main([reply = reply, context = context] {
      if (reply != nullptr) {
        webkit_script_message_reply_return_error_message(reply, "调用未得到答复");
        webkit_script_message_reply_unref(reply);
      }
      g_object_unref(context);
    });
  }
  // A copy would release the same references twice; holders share one call through a shared_ptr
  // instead.
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Invalid UTF-8 in the value becomes the replacement character instead of making dump() throw. A
  // call that already has its answer is left alone.
  void succeed(const Json& value) {
    if (reply == nullptr) return;
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    release();
  }
  void fail(const std::string& text) {
    if (reply == nullptr) return;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    release();
  }
  // The null reply marks the call as answered; succeed(), fail() and the destructor all test it
  // before they answer.
  void release() {
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The nonce is made once per shell, so the injected script and the check in handle_message() use
// the same value.
GtkShell::GtkShell(ShellOptions options) : options_(std::move(options)), nonce_(random_nonce()) {}

GtkShell::~GtkShell() {
  if (app_ != nullptr) g_object_unref(app_);
}

int GtkShell::run(LaunchHook on_launched) {
  // run_on_main() decides by this mark, so it is set before any signal handler can run.
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "corvanta: 无法连接图形显示（DISPLAY 未设置或不可用）；没有显示器时请在 "
                 "xvfb-run 下运行"
              << std::endl;
    return 1;
  }
  on_launched_ = std::move(on_launched);
  GApplicationFlags flags =
      options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  app_ = gtk_application_new(options_.application_id.c_str(), flags);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Ending the session (or Ctrl+C in a terminal) quits cleanly, so the icon files go too.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->quit_with(0);
          // Keeps the handler installed, so a repeated signal still arrives here, where
          // quit_with() ignores it.
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Our own arguments are read by the caller; GApplication gets only the program name so a
  // second launch with arguments still just activates the running instance.
  char program[] = "corvanta";
  char* argv[] = {program, nullptr};
  // Blocks until the application quits. In a second launch of a unique application it returns once
  // the activation has been passed on, without startup running in that process.
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // The caller ends the process without destructors (calls may still be running), so the
  // status item's files go now.
  for (const auto& folder : icon_folders_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // A code given to quit_with() wins over the loop's own status: after a failed launch hook the
  // answer is 1 even when the loop ended with 0.
  return exit_code_.value_or(status);
}

void GtkShell::on_startup(GApplication* app, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The application lives in the status area; a hidden window must not end it.
  g_application_hold(app);
  // The window comes before the hook, so the hook finds it in place. The page is already loading
  // by then, which is why its bridge calls may have to wait.
  shell->create_window();
  if (shell->on_launched_) {
    auto result = shell->on_launched_();
    if (!result) {
      std::cerr << "corvanta: 启动设置失败：" << result.error() << std::endl;
      shell->quit_with(1);
      // setup_done_ stays false here, so calls that are waiting or still arriving do not reach the
      // bridge after a failed setup.
      return;
    }
  }
  shell->setup_done_ = true;
  while (!shell->waiting_calls_.empty()) {
    // Each call leaves the queue before it runs, so the queue is consistent whatever the call
    // does.
    auto call = std::move(shell->waiting_calls_.front());
    shell->waiting_calls_.pop_front();
    call();
  }
}

void GtkShell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The process's own launch also arrives as an activation. The first one only sets the flag and
  // leaves the window hidden; later ones count as a reopen.
  if (!shell->launched_) {
    shell->launched_ = true;
    return;
  }
  on_reopen(*shell);
}

void GtkShell::create_window() {
  const WindowConfig& window = main_window_config();
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(window.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), window.width, window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), window.resizable);
  GdkGeometry limits{};
  limits.min_width = window.min_width;
  limits.min_height = window.min_height;
  // The mask tells GTK to read only the minimum fields of limits; the others stay zero and unused.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);

  view_ = create_web_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // The address is a plain concatenation and is_page_uri() wants a slash right after the origin,
  // so the configured page has to begin with one.
  std::string page = std::string(kPageOrigin) + std::string(window.page);
  webkit_web_view_load_uri(view_, page.c_str());
}

// Builds the parts before the view because the context and the content manager can only be given
// to a web view at construction. The view then holds its own references, and the local ones are
// dropped.
WebKitWebView* GtkShell::create_web_view() {
  auto data = private_folder(g_get_user_data_dir(), "webdata");
  auto cache = private_folder(g_get_user_cache_dir(), "webcache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page that never navigates: a browser's caches bought nothing here (bench/README.md).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before create_window() loads the page, which is served through this handler. There
  // is no destroy function because the context does not own the shell.
  webkit_web_context_register_uri_scheme(context, kPageScheme, on_scheme_request, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script carries the nonce, so it is injected only into the top frame and only for addresses
  // under the page origin. It runs at document start, ahead of the page's own scripts.
  std::string script = injected_page_script(nonce_);
  std::string allowed = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  // The handler name is the signal's detail, so only messages sent to that handler arrive here.
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  // Accelerated compositing cost this page about 64 MB and twice the idle CPU (bench/README.md).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The presence of the variable is what counts; an empty value turns the console output on as
  // well.
  if (g_getenv("CORVANTA_WEB_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (options_.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  return view;
}

// Files and failures take the same route to the response, so a 404 or 500 also carries the policy
// and the nosniff header.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = std::string(main_window_config().page);

  int status = 200;
  std::string body;
  std::string type = "text/plain; charset=utf-8";
  if (!is_page_uri(uri)) {
    status = 404;
    body = "not found";
  } else {
    // An error from the lookup becomes 500 with its text, while a lookup that finds nothing
    // becomes 404.
    auto asset = find_asset(shell->options_.page, path);
    if (!asset) {
      status = 500;
      body = asset.error();
    } else if (!*asset) {
      status = 404;
      body = "not found";
    } else {
      body = std::move((*asset)->bytes);
      type = (*asset)->content_type;
    }
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell->options_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Ownership of the headers passes to the response here, which is why only the other objects are
  // released.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Created before any check, so every path out of here has an answer: if nothing else replies,
  // the destructor does.
  auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
  // Only the application's own page, in the window's top frame, may call: the view must show
  // the embedded origin and the message must carry the nonce only the injected script knows.
  if (!jsc_value_is_string(value) || !is_page_uri(webkit_web_view_get_uri(shell->view_))) {
    call->fail("调用被拒绝：只接受应用自身页面的调用");
    // TRUE tells WebKit that the message is handled and the reply is dealt with here.
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  shell->handle_message(message, std::move(call));
  return TRUE;
}

void GtkShell::handle_message(const std::string& text, std::shared_ptr<PendingCall> call) {
  // With exceptions turned off, malformed text gives a discarded value. The object test has to
  // come before the nonce lookup, because indexing another kind of value by key throws; a missing
  // nonce reads as null and fails the string test.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message["nonce"].is_string() ||
      message["nonce"].get<std::string>() != nonce_) {
    call->fail("调用被拒绝：只接受应用自身页面的调用");
    return;
  }
  std::string kind = message.value("kind", "");
  if (kind == "version") {
    call->succeed(std::string(app_identity().version));
  } else if (kind == "open") {
    open_url(message.value("url", ""), std::move(call));
  } else if (kind == "invoke" && message["command"].is_string()) {
    // The closure owns copies of the name and arguments and a share of the call, so it can run
    // long after this method has returned.
    auto dispatch = [this, name = message["command"].get<std::string>(), args = message["args"],
                     call]() {
      // Tested when the call runs, not when it is queued, so a bridge set in the meantime is used.
      if (bridge_ == nullptr) {
        call->fail("命令通道未就绪");
        return;
      }
      bridge_->call(name, args, [call](CommandResult result) {
        if (result) {
          call->succeed(*result);
        } else {
          call->fail(result.error());
        }
      });
    };
    // Only bridge calls wait for setup; version and open requests are handled right away.
    if (setup_done_) {
      dispatch();
    } else {
      waiting_calls_.push_back(std::move(dispatch));
    }
  } else {
    call->fail("无法识别的调用");
  }
}

void GtkShell::open_url(const std::string& url, std::shared_ptr<PendingCall> call) {
  if (!is_external_scheme(url)) {
    call->fail("只能打开 http、https、mailto 或 tel 地址：" + url);
    return;
  }
  // The C callback has room for one pointer, so the shared_ptr is boxed on the heap. The
  // unique_ptr in the callback frees the box, and the call stays alive until the launcher reports
  // back.
  auto* holder = new std::shared_ptr<PendingCall>(std::move(call));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingCall>> owner(
            static_cast<std::shared_ptr<PendingCall>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*owner)->succeed(nullptr);
        } else {
          (*owner)->fail(std::string("无法打开链接：") + (error ? error->message : "未知错误"));
          g_clear_error(&error);
        }
      },
      holder);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves response decisions to WebKit's default handling. The remaining types are both
  // navigation decisions, which makes the cast below valid.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user opened in a new window goes to the default browser; the window itself
  // never leaves the application's page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri != nullptr &&
      webkit_navigation_action_is_user_gesture(action) && is_external_scheme(uri)) {
    // Without a callback the result of the launch is not awaited, as no page call needs an answer.
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  }
  // Reached by foreign navigations and by all new-window requests, including one just passed to
  // the browser, so no second view opens.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE stops GTK from going on to destroy the window; FALSE lets its default handling do so.
  return on_close_request(*static_cast<GtkShell*>(self)) ? TRUE : FALSE;
}

gboolean GtkShell::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  GdkModifierType modifiers = gtk_accelerator_get_default_mod_mask();
  // The mask drops lock keys such as Caps Lock, and the exact comparison lets through Ctrl alone:
  // Ctrl+Shift+W is passed on.
  if ((event->state & modifiers) != GDK_CONTROL_MASK) return FALSE;
  // Caps Lock makes the key arrive as an upper-case W or Q; lowering it keeps the shortcuts
  // working.
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_w) {
    on_close_request(*shell);
    return TRUE;
  }
  if (key == GDK_KEY_q) {
    shell->quit_with(0);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_identity().name).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The driver gets the existing view, not a new one. It qualifies because create_web_view()
  // marked it as controlled by automation when constructing it.
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  static_cast<GtkShell*>(self)->quit_with(0);
}

// Callable from any thread. The first code is kept and later calls do nothing, so the release
// below happens once and balances the hold taken in on_startup().
void GtkShell::quit_with(int code) {
  run_on_main([this, code] {
    if (exit_code_) return;  // already quitting
    exit_code_ = code;
    if (window_ != nullptr) gtk_widget_hide(window_);
    g_application_release(G_APPLICATION(app_));
    // Ends the loop, so run() goes on to remove the icon folders and return the code.
    g_application_quit(G_APPLICATION(app_));
  });
}

bool GtkShell::has_main_window() {
  return window_ != nullptr;
}

// The answer says whether there is a window, not that it is visible yet: off the main thread the
// change is only queued. The next three methods work the same way.
bool GtkShell::show_window() {
  if (window_ == nullptr) return false;
  run_on_main([this] { gtk_widget_show(window_); });
  return true;
}

bool GtkShell::hide_window() {
  if (window_ == nullptr) return false;
  run_on_main([this] { gtk_widget_hide(window_); });
  return true;
}

bool GtkShell::unminimize_window() {
  if (window_ == nullptr) return false;
  run_on_main([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  return true;
}

bool GtkShell::focus_window() {
  if (window_ == nullptr) return false;
  run_on_main([this] { gtk_window_present(GTK_WINDOW(window_)); });
  return true;
}

bool GtkShell::emit_event(const std::string& name, const Json& payload) {
  if (view_ == nullptr) return false;
  // ensure_ascii keeps the JSON a valid JavaScript literal whatever the payload holds.
  std::string script =
      event_delivery_script(Json(name).dump(-1, ' ', true, Json::error_handler_t::replace),
                            payload.dump(-1, ' ', true, Json::error_handler_t::replace));
  // The script is captured by value, since the function may run after this method has returned.
  run_on_main([this, script] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  return true;
}

std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() {
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(executable.error());
  return resource_dir_for(*executable);
}

void GtkShell::post_to_main(std::function<void()> fn) {
  // Unlike run_on_main(), this queues even on the main thread, so fn runs there only after the
  // caller has returned to the loop.
  post_to_main_loop(std::move(fn));
}

std::expected<std::unique_ptr<StatusItem>, std::string> GtkShell::create_status_item(
    const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
    MenuHandler on_choice) {
  auto icons = IconFolder::create();
  if (!icons) return std::unexpected(icons.error());
  // Noted before the folder object is moved into the indicator, so run() can remove the files even
  // if the item is never destroyed.
  icon_folders_.push_back(icons->folder());
  return create_app_indicator(id, menu, icon, std::move(on_choice), std::move(*icons));
}

void GtkShell::exit(int code) {
  // Returns to the caller; the process's exit code is the one run() answers once the loop has
  // ended.
  quit_with(code);
}

}  // namespace corvanta::gtk
