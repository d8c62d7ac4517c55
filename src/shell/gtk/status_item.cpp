#include "status_item.hpp"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "icon_files.hpp"
#include "main_thread.hpp"

// An indicator that, on Wayland, does not fall back to a GtkStatusIcon while no panel shows status
// items: GTK draws those icons only on X11, and on Wayland the attempt only raises criticals.
// On X11 the fallback icon stays, and whether a tray has embedded it is reported, since such a
// tray (tint2 and other XEmbed-only panels) leads back to the application as a status-item host
// does.
struct CorvantaIndicator {
  AppIndicator parent;
};
struct CorvantaIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(CorvantaIndicator, corvanta_indicator, APP_INDICATOR_TYPE)

namespace {

constexpr const char* kEmbeddedHook = "corvanta-embedded-hook";
GtkStatusIcon* (*ayatana_fallback)(AppIndicator*) = nullptr;
void (*ayatana_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

void report_embedded(AppIndicator* indicator, bool embedded) {
  auto* hook = static_cast<std::function<void(bool)>*>(
      g_object_get_data(G_OBJECT(indicator), kEmbeddedHook));
  if (hook != nullptr && *hook) (*hook)(embedded);
}

// Read as a property: GtkStatusIcon's functions are deprecated, the object is Ayatana's.
bool embedded(GtkStatusIcon* icon) {
  gboolean value = FALSE;
  g_object_get(icon, "embedded", &value, nullptr);
  return value == TRUE;
}

void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer indicator) {
  report_embedded(APP_INDICATOR(indicator), embedded(icon));
}

GtkStatusIcon* watched_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = ayatana_fallback(indicator);
  if (icon != nullptr) {
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), indicator);
    report_embedded(indicator, embedded(icon));
  }
  return icon;
}

void watched_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (icon != nullptr) g_signal_handlers_disconnect_by_data(icon, indicator);
  report_embedded(indicator, false);
  ayatana_unfallback(indicator, icon);
}

}  // namespace

static void corvanta_indicator_class_init(CorvantaIndicatorClass* klass) {
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    klass->parent_class.fallback = nullptr;
    klass->parent_class.unfallback = nullptr;
  } else if (klass->parent_class.fallback != nullptr && klass->parent_class.unfallback != nullptr) {
    ayatana_fallback = klass->parent_class.fallback;
    ayatana_unfallback = klass->parent_class.unfallback;
    klass->parent_class.fallback = watched_fallback;
    klass->parent_class.unfallback = watched_unfallback;
  }
}

static void corvanta_indicator_init(CorvantaIndicator*) {}

namespace corvanta::gtk {

namespace {

struct Indicator : std::enable_shared_from_this<Indicator> {
  explicit Indicator(IconFolder folder) : icons(std::move(folder)) {}
  ~Indicator() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  MenuHandler on_choice;
  IconFolder icons;
  std::vector<unsigned char> asked_icon;
  // Written, not yet handed to the indicator: that waits for the main loop to be idle, after the
  // caller's answer, since ayatana's fallback icon (no panel hosting status items) takes about
  // 5 ms to load a new theme. Later images replace it; only the last is shown.
  std::optional<DotIcon> pending;
  bool pending_queued = false;

  // An unchanged image or text is not sent again: each change is a message on the session bus
  // that the panel answers by redrawing.
  std::expected<void, std::string> set_icon(const DotImage& image) {
    if (image.rgba == asked_icon) return {};
    auto icon = icons.write(image);
    if (!icon) return std::unexpected(icon.error());
    asked_icon = image.rgba;
    pending = std::move(*icon);
    if (!pending_queued) {
      // Held weakly: a status item gone meanwhile has nothing left to show.
      using Weak = std::weak_ptr<Indicator>;
      pending_queued = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              self->pending_queued = false;
              self->show_pending();
            }
            return G_SOURCE_REMOVE;
          },
          new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    }
    return {};
  }

  void show_pending() {
    if (!pending) return;
    // The theme first: a panel reading both on the icon's change finds the new name in it.
    app_indicator_set_icon_theme_path(indicator, pending->theme_path.c_str());
    app_indicator_set_icon_full(indicator, pending->name.c_str(), "Corvanta");
    icons.remove_all_but(*pending);
    pending.reset();
  }

  std::expected<GtkWidget*, std::string> item(const std::string& id) {
    auto found = items.find(id);
    if (found == items.end()) return std::unexpected("状态菜单没有这一项：" + id);
    return found->second;
  }
};

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* indicator = static_cast<Indicator*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvanta-id"));
  if (id != nullptr && indicator->on_choice) indicator->on_choice(id);
}

class AppIndicatorItem : public StatusItem {
 public:
  explicit AppIndicatorItem(std::shared_ptr<Indicator> indicator)
      : indicator_(std::move(indicator)) {}

  std::expected<void, std::string> set_icon(const DotImage& image) override {
    return apply([image](Indicator& i) { return i.set_icon(image); });
  }

  std::expected<void, std::string> set_label(const std::string& item_id,
                                             const std::string& label) override {
    // The menu is fixed once made, so an unknown item is refused on any thread.
    auto item = indicator_->item(item_id);
    if (!item) return std::unexpected(item.error());
    return apply([widget = *item, label](Indicator&) -> std::expected<void, std::string> {
      const char* shown = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      if (shown == nullptr || label != shown)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str());
      return {};
    });
  }
  std::expected<void, std::string> set_enabled(const std::string& item_id, bool enabled) override {
    auto item = indicator_->item(item_id);
    if (!item) return std::unexpected(item.error());
    return apply([widget = *item, enabled](Indicator&) -> std::expected<void, std::string> {
      gtk_widget_set_sensitive(widget, enabled);
      return {};
    });
  }
  std::expected<void, std::string> set_visible(bool visible) override {
    return apply([visible](Indicator& i) -> std::expected<void, std::string> {
      app_indicator_set_status(
          i.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      return {};
    });
  }

 private:
  // On the main thread the change is made now and its outcome answered. From another thread it
  // is queued: the answer is only that it was accepted, and a failure when it runs goes to
  // standard error, since nobody is waiting for it then.
  template <typename Change>
  std::expected<void, std::string> apply(Change change) {
    if (on_main_thread()) return change(*indicator_);
    post_to_main_loop([indicator = indicator_, change]() mutable {
      if (auto done = change(*indicator); !done) {
        std::cerr << "corvanta: 状态圆点更新失败：" << done.error() << std::endl;
      }
    });
    return {};
  }

  std::shared_ptr<Indicator> indicator_;
};

}  // namespace

std::expected<std::unique_ptr<StatusItem>, std::string> create_app_indicator(
    const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
    MenuHandler on_choice, IconFolder icons, std::function<void(bool)> on_fallback_embedded) {
  auto indicator = std::make_shared<Indicator>(std::move(icons));
  indicator->on_choice = std::move(on_choice);

  auto first_icon = indicator->icons.write(icon);
  if (!first_icon) return std::unexpected(first_icon.error());
  indicator->asked_icon = icon.rgba;

  indicator->menu = gtk_menu_new();
  g_object_ref_sink(indicator->menu);
  for (const MenuEntry& entry : menu) {
    GtkWidget* widget = entry.is_separator() ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.is_separator()) {
      gtk_widget_set_sensitive(widget, entry.enabled);
      g_object_set_data_full(G_OBJECT(widget), "corvanta-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), indicator.get());
      indicator->items[entry.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(indicator->menu), widget);
  }
  gtk_widget_show_all(indicator->menu);

  indicator->indicator = APP_INDICATOR(
      g_object_new(corvanta_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                   "icon-theme-path", first_icon->theme_path.c_str(), "icon-name",
                   first_icon->name.c_str(), nullptr));
  if (indicator->indicator == nullptr) return std::unexpected("无法创建状态圆点");
  // Set before the indicator first looks for a panel, which it does from the main loop.
  g_object_set_data_full(
      G_OBJECT(indicator->indicator), kEmbeddedHook,
      new std::function<void(bool)>(std::move(on_fallback_embedded)),
      [](gpointer hook) { delete static_cast<std::function<void(bool)>*>(hook); });
  app_indicator_set_title(indicator->indicator, "Corvanta");
  app_indicator_set_menu(indicator->indicator, GTK_MENU(indicator->menu));
  app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_unique<AppIndicatorItem>(std::move(indicator));
}

}  // namespace corvanta::gtk
