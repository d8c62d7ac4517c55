#include "gtk_shell.hpp"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <system_error>

#include "app/lifecycle.hpp"
#include "app/notifications.hpp"
#include "base/paths.hpp"
#include "bridge/page_script.hpp"
#include "icon_files.hpp"
#include "main_thread.hpp"
#include "main_window.hpp"
#include "notifications.hpp"
#include "status_host.hpp"
#include "status_item.hpp"
#include "web_view.hpp"

namespace corvanta::gtk {

namespace {

// The icons/ folder the build and the install put beside the resource folder (share/icons).
std::optional<std::filesystem::path> icon_folder_beside(const std::filesystem::path& resources) {
  std::error_code ec;
  auto folder = (resources / ".." / "icons").lexically_normal();
  if (std::filesystem::is_directory(folder, ec)) return folder;
  return std::nullopt;
}

std::expected<void, std::string> guarded(
    const std::function<std::expected<void, std::string>()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void report_setup_failure(const std::string& error) {
  std::cerr << "corvanta: 启动设置失败：" << error << std::endl;
}

}  // namespace

GtkShell::GtkShell(ShellOptions options)
    : options_(std::move(options)), channel_(*this, std::string(app_identity().version)) {}

GtkShell::~GtkShell() {
  status_host_.reset();
  if (app_ != nullptr) g_object_unref(app_);
}

int GtkShell::run(LaunchHook on_launched) {
  mark_main_thread();
  // GTK 3 takes the activation token the desktop hands a launched program only under its older
  // name; it then uses it for the first present, and a second launch passes it to the first.
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  if (token != nullptr && *token != '\0' && g_getenv("DESKTOP_STARTUP_ID") == nullptr) {
    g_setenv("DESKTOP_STARTUP_ID", token, TRUE);
  }
  g_unsetenv("XDG_ACTIVATION_TOKEN");  // meant for this process only, not its children
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "corvanta: 无法连接图形显示（DISPLAY 未设置或不可用）；没有显示器时请在 "
                 "xvfb-run 下运行"
              << std::endl;
    return 1;
  }
  wayland_ = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
  // Desktops find the launcher, its icon and its name for a window through its Wayland app_id,
  // which GTK takes from the program name. On X11 the window class keeps naming the program, as
  // the launcher's StartupWMClass says.
  if (wayland_) g_set_prgname(options_.application_id.c_str());
  g_set_application_name(std::string(app_identity().name).c_str());
  on_launched_ = std::move(on_launched);
  GApplicationFlags flags =
      options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  if (options_.unique && options_.service) {
    flags = GApplicationFlags(flags | G_APPLICATION_IS_SERVICE);
    launched_ = true;
  }
  app_ = gtk_application_new(options_.application_id.c_str(), flags);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Ending the session (or Ctrl+C in a terminal) quits cleanly, so the icon files go too.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->quit_with(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Our own arguments are read by the caller; GApplication gets only the program name so a
  // second launch with arguments still just activates the running instance.
  char program[] = "corvanta";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // The caller ends the process without destructors (calls may still be running), so the
  // status item's files go now.
  for (const auto& folder : icon_folders_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return exit_code_.value_or(status);
}

void GtkShell::on_startup(GApplication* app, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The application lives in the status area; a hidden window must not end it.
  g_application_hold(app);
  auto started = guarded([shell] { return shell->start_up(); });
  if (!started) {
    report_setup_failure(started.error());
    shell->quit_with(1);
    return;
  }
  shell->channel_.open();
}

std::expected<void, std::string> GtkShell::start_up() {
  auto resources = resource_dir();
  if (!resources) return std::unexpected(resources.error());
  auto view =
      create_web_view(channel_, {.page = options_.page,
                                 .content_security_policy = options_.content_security_policy,
                                 .automation = options_.automation,
                                 .on_automation_close = [this] { quit_with(0); }});
  if (!view) return std::unexpected(view.error());
  view_ = *view;
  window_ = create_main_window(
      app_, GTK_WIDGET(view_), options_.application_id, icon_folder_beside(*resources),
      {.on_close = [this] { on_close_request(*this); }, .on_quit = [this] { quit_with(0); }});
  std::string page = std::string(kPageOrigin) + std::string(main_window_config().page);
  webkit_web_view_load_uri(view_, page.c_str());
  add_show_tab_action(G_APPLICATION(app_),
                      [this](const std::string& tab) { open_panel_tab(*this, tab); });
  // The desktop's own Quit (GNOME's top bar and dash) asks for this action.
  add_quit_action(G_APPLICATION(app_), [this] { quit_with(0); });
  // Known before the launch hook runs, which decides how a start at login without a host looks;
  // a change before then is the hook's to read.
  status_host_ = std::make_unique<StatusHostWatch>([this](bool present) {
    if (set_up_) on_status_host_changed(*this, present);
  });
  if (!on_launched_) {
    set_up_ = true;
    return {};
  }
  // On few cores the tray, the status item and showing the window compete with the web
  // process's start; after the commit they overlap the page's load instead.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
                       static_cast<GtkShell*>(self)->finish_launch();
                     }
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        static_cast<GtkShell*>(self)->finish_launch();
      }),
      this);
  launch_timer_ = g_timeout_add(
      kLaunchFallbackMs,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->launch_timer_ = 0;
        shell->finish_launch();
        return G_SOURCE_REMOVE;
      },
      this);
  return {};
}

void GtkShell::finish_launch() {
  if (set_up_) return;
  set_up_ = true;
  if (launch_timer_ != 0) {
    g_source_remove(launch_timer_);
    launch_timer_ = 0;
  }
  g_signal_handlers_disconnect_by_data(view_, this);
  if (exit_code_) return;  // quit before the page committed
  auto done = guarded(on_launched_);
  if (!done) {
    report_setup_failure(done.error());
    quit_with(1);
  }
}

void GtkShell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->launched_) {
    shell->launched_ = true;
    return;
  }
  on_reopen(*shell);
}

void GtkShell::quit_with(int code) {
  run_on_main([this, code] {
    if (exit_code_) return;  // already quitting
    exit_code_ = code;
    withdraw_passed_notifications(*this);
    if (window_ != nullptr) gtk_widget_hide(window_);
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  });
}

bool GtkShell::has_main_window() {
  return window_ != nullptr;
}

bool GtkShell::on_main_thread() {
  return gtk::on_main_thread();
}

void GtkShell::show_window_impl() {
  // On Wayland the application can neither un-minimise its window nor raise it without an
  // activation token (a present then only asks for attention), and it cannot tell whether the
  // window is minimised: a window that is mapped and not in use is mapped afresh, which the
  // compositor shows in front.
  if (wayland_ && gtk_widget_get_visible(window_) && !gtk_window_is_active(GTK_WINDOW(window_))) {
    gtk_widget_hide(window_);
  }
  gtk_widget_show(window_);
}

void GtkShell::hide_window_impl() {
  gtk_widget_hide(window_);
}

void GtkShell::unminimize_window_impl() {
  gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkShell::focus_window_impl() {
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::minimize_window_impl() {
  gtk_window_iconify(GTK_WINDOW(window_));
}

WindowState GtkShell::window_state_impl() {
  GdkWindow* surface = gtk_widget_get_window(window_);
  bool iconified =
      surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return {.shown = gtk_widget_get_visible(window_) == TRUE,
          .minimized = iconified,
          .focused = gtk_window_is_active(GTK_WINDOW(window_)) == TRUE};
}

bool GtkShell::reports_minimized() {
  return !wayland_;
}

bool GtkShell::has_status_host() {
  return status_host_ != nullptr && status_host_->present();
}

std::expected<void, std::string> GtkShell::send_notification(
    const DesktopNotification& notification) {
  return gtk::send_notification(G_APPLICATION(app_), notification, options_.application_id);
}

void GtkShell::withdraw_notification(const std::string& id) {
  gtk::withdraw_notification(G_APPLICATION(app_), id);
}

void GtkShell::emit_event_impl(const std::string& name, const Json& payload) {
  // ensure_ascii keeps the JSON a valid JavaScript literal whatever the payload holds.
  std::string script =
      event_delivery_script(Json(name).dump(-1, ' ', true, Json::error_handler_t::replace),
                            payload.dump(-1, ' ', true, Json::error_handler_t::replace));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() {
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(executable.error());
  return resource_dir_for(*executable);
}

void GtkShell::open_url_impl(const std::string& url, OpenDone done) {
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<OpenDone> finish(static_cast<OpenDone*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*finish)({});
        } else {
          (*finish)(std::unexpected(std::string(error ? error->message : "未知错误")));
          g_clear_error(&error);
        }
      },
      new OpenDone(std::move(done)));
}

void GtkShell::post_to_main(std::function<void()> fn) {
  post_to_main_loop(std::move(fn));
}

std::expected<std::unique_ptr<StatusItem>, std::string> GtkShell::create_status_item(
    const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
    MenuHandler on_choice) {
  auto icons = IconFolder::create();
  if (!icons) return std::unexpected(icons.error());
  icon_folders_.push_back(icons->folder());
  return create_app_indicator(id, menu, icon, std::move(on_choice), std::move(*icons),
                              [this](bool embedded) {
                                if (status_host_) status_host_->set_fallback_embedded(embedded);
                              });
}

void GtkShell::exit(int code) {
  quit_with(code);
}

}  // namespace corvanta::gtk
