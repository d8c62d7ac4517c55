// The floor of this stack: a GTK window with one web view that loads an empty page from a custom
// scheme and answers messages from it through a script message handler with reply, the same door
// the application's bridge uses. No application code is linked.
//
//   bench_bare_window               the page sends one message at load; once it holds the answer
//                                   the program prints "first-answer-at <epoch ms>" on stdout
//   bench_bare_window --automation  drivable by WebKitWebDriver, like the application
//
// The web view's settings follow the application's; BARE_CACHE_MODEL (viewer, browser,
// document-browser) and BARE_HW_POLICY (never, on-demand, always) override them for trials.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kScheme = "bare";
constexpr const char* kHandler = "bare";

// Empty body; the message comes from a user script so the page itself stays empty.
constexpr const char* kPage =
    "<!doctype html><html><head><title>bare</title></head><body></body></html>";

// Sends one message at document end; with the answer in hand, reports when that was.
constexpr const char* kFirstMessageScript = R"JS(
window.webkit.messageHandlers.bare.postMessage('first').then(() => {
  const at = performance.timeOrigin + performance.now();
  window.webkit.messageHandlers.bare.postMessage('answered:' + at);
});
)JS";

GtkWidget* window = nullptr;
WebKitWebView* view = nullptr;

// The value named by environment variable `name`, the first choice when it is unset.
template <typename Value, std::size_t N>
Value choice_from_env(const char* name, const std::pair<const char*, Value> (&choices)[N]) {
  const char* value = g_getenv(name);
  if (value == nullptr) return choices[0].second;
  for (const auto& [word, choice] : choices) {
    if (std::strcmp(value, word) == 0) return choice;
  }
  g_error("%s: not one of the known values: %s", name, value);
}

WebKitCacheModel cache_model_from_env() {
  static const std::pair<const char*, WebKitCacheModel> kChoices[] = {
      {"viewer", WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER},
      {"browser", WEBKIT_CACHE_MODEL_WEB_BROWSER},
      {"document-browser", WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER}};
  return choice_from_env("BARE_CACHE_MODEL", kChoices);
}

WebKitHardwareAccelerationPolicy hw_policy_from_env() {
  static const std::pair<const char*, WebKitHardwareAccelerationPolicy> kChoices[] = {
      {"never", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"on-demand", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND},
      {"always", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS}};
  return choice_from_env("BARE_HW_POLICY", kChoices);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* text = jsc_value_to_string(value);
  if (g_str_has_prefix(text, "answered:")) {
    std::printf("first-answer-at %s\n", text + std::strlen("answered:"));
    std::fflush(stdout);
  }
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  for (int i = 1; i < argc; ++i) automation |= std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, cache_model_from_env());
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   nullptr);
  if (!automation) {
    WebKitUserScript* script =
        webkit_user_script_new(kFirstMessageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, hw_policy_from_env());

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "close", G_CALLBACK(gtk_main_quit), nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://main/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
