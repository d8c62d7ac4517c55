#include "web_view.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "bridge/page_script.hpp"
#include "color_scheme.hpp"
#include "page_scheme.hpp"

namespace corvanta::gtk {

namespace {

// One call of the page, answered through WebKit's reply object.
class WebKitReply final : public PageReply {
 public:
  WebKitReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebKitReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  WebKitReply(const WebKitReply&) = delete;
  WebKitReply& operator=(const WebKitReply&) = delete;

  // The text was made on a worker and is bounded; building a JavaScript value from it here would
  // hold the main thread for as long as the value is large, so the page's script parses it.
  void succeed(std::string json_text) override {
    JSCValue* result = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, result);
    g_object_unref(result);
  }
  void fail(const std::string& text) override {
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct ViewState {
  PageChannel& channel;
  WebKitWebView* view = nullptr;
  std::function<void()> on_automation_close;
};

// The page's storage holds the account session: readable by the owner only.
std::expected<std::filesystem::path, std::string> private_folder(const char* base,
                                                                 const char* leaf) {
  std::filesystem::path path = std::filesystem::path(base) / "corvanta" / leaf;
  if (auto made = files::create_folders(path, 0700); !made) return std::unexpected(made.error());
  return path;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  auto answer = std::make_unique<WebKitReply>(reply, jsc_value_get_context(value));
  // Only the application's own page may call: the view must show the embedded origin (WebKit
  // tells nothing about the sending frame; the channel's nonce covers that).
  const char* uri = webkit_web_view_get_uri(state->view);
  if (!jsc_value_is_string(value) || uri == nullptr || !is_page_uri(uri)) {
    answer->fail(kForeignCallerText);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  state->channel.receive(message, std::move(answer));
  return TRUE;
}

// WebKit's own menu is a browser's (back, forward, stop, reload), in English. The panel keeps
// only the editing actions WebKit offers where text is selected or editable, named in Chinese;
// elsewhere a right click shows nothing.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  static constexpr std::pair<WebKitContextMenuAction, const char*> kKept[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切"},        {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},      {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "删除"},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"},
  };
  std::vector<WebKitContextMenuAction> offered;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      offered.push_back(webkit_context_menu_item_get_stock_action(item));
    }
  }
  webkit_context_menu_remove_all(menu);
  for (const auto& [action, label] : kKept) {
    if (std::find(offered.begin(), offered.end(), action) == offered.end()) continue;
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(action, label));
  }
  // TRUE shows no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user opened in a new window goes to the default browser; the window itself
  // never leaves the application's page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri != nullptr &&
      webkit_navigation_action_is_user_gesture(action) && is_external_scheme(uri)) {
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ViewState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_identity().name).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  if (state->on_automation_close) state->on_automation_close();
}

WebKitUserContentManager* page_content(PageChannel& channel, ViewState* state) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = channel.injected_script();
  std::string allowed = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), state);
  return content;
}

}  // namespace

std::expected<WebKitWebView*, std::string> create_web_view(PageChannel& channel,
                                                           const WebViewOptions& options) {
  auto data = private_folder(g_get_user_data_dir(), "webdata");
  if (!data) return std::unexpected(data.error());
  auto cache = private_folder(g_get_user_cache_dir(), "webcache");
  if (!cache) return std::unexpected(cache.error());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page that never navigates: a browser's caches bought nothing here (bench/README.md).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, options.page, options.content_security_policy);

  // The page's prefers-color-scheme is GTK's dark preference.
  follow_desktop_color_scheme();

  // Lives as long as the view: the signal handlers below read it.
  auto* state = new ViewState{channel, nullptr, options.on_automation_close};
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), state);
  }
  WebKitUserContentManager* content = page_content(channel, state);

  WebKitSettings* settings = webkit_settings_new();
  // Accelerated compositing cost this page about 64 MB and twice the idle CPU (bench/README.md).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (g_getenv("CORVANTA_WEB_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  state->view = view;
  g_object_set_data_full(G_OBJECT(view), "corvanta-view-state", state,
                         [](gpointer p) { delete static_cast<ViewState*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), state);
  return view;
}

}  // namespace corvanta::gtk
