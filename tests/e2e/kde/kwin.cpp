// What the KDE suite needs of KWin beyond its scripting:
//   corvanta_kwin click X Y   moves the pointer to X,Y (logical pixels) and clicks the left
//                             button there, through KWin's fake input protocol (a compositor
//                             without input devices has no pointer otherwise);
//   corvanta_kwin screen      writes the screen to standard output as a PPM image, taken by
//                             KWin's screenshot interface (it hands the pixels over a pipe).
// KWin offers both to any client only with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 and
// KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* fake_input = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
    fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

bool number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0 && *out < 100000;
}

int click(double x, double y) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (fake_input == nullptr) {
    std::fprintf(stderr, "the compositor offers no fake input (version 3 or later)\n");
    wl_display_disconnect(display);
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "corvanta tests", "clicks in tests");
  wl_display_roundtrip(display);
  // Each step reaches the compositor a moment before the next, as a hand's would: a press that
  // follows the move at once can land before the item under the pointer knows it is there.
  auto settle = [display] {
    wl_display_roundtrip(display);
    usleep(100 * 1000);
  };
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  settle();
  org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
  settle();
  org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
  settle();
  int ok = wl_display_roundtrip(display);
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return ok < 0 ? 1 : 0;
}

// One unsigned number from the screenshot's answer.
bool answer_number(GVariant* results, const char* key, guint32* out) {
  GVariant* value = g_variant_lookup_value(results, key, nullptr);
  if (value == nullptr) return false;
  bool ok = true;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    *out = g_variant_get_uint32(value);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) && g_variant_get_int32(value) >= 0) {
    *out = static_cast<guint32>(g_variant_get_int32(value));
  } else {
    ok = false;
  }
  g_variant_unref(value);
  return ok;
}

int screen() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return 1;
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&pipe_ends[1], 1);  // takes the write end
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
      "CaptureActiveScreen", g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, fds, nullptr, nullptr, &error);
  g_object_unref(fds);
  if (reply == nullptr) {
    std::fprintf(stderr, "screenshot refused: %s\n", error->message);
    close(pipe_ends[0]);
    return 1;
  }
  GVariant* results = g_variant_get_child_value(reply, 0);
  guint32 width = 0;
  guint32 height = 0;
  guint32 stride = 0;
  guint32 format = 0;
  bool described =
      answer_number(results, "width", &width) && answer_number(results, "height", &height) &&
      answer_number(results, "stride", &stride) && answer_number(results, "format", &format);
  g_variant_unref(results);
  g_variant_unref(reply);
  g_object_unref(bus);
  // Byte order of a pixel, by QImage::Format: 4 to 6 are 32-bit ARGB words (blue first in
  // memory here), 16 to 18 bytes in RGBA order.
  int red = format >= 4 && format <= 6 ? 2 : format >= 16 && format <= 18 ? 0 : -1;
  if (!described || red < 0 || width == 0 || height == 0 || width > 16384 || height > 16384 ||
      stride < width * 4) {
    std::fprintf(stderr, "unexpected screenshot (%ux%u, stride %u, format %u)\n", width, height,
                 stride, format);
    close(pipe_ends[0]);
    return 1;
  }
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * height);
  size_t got = 0;
  while (got < pixels.size()) {
    ssize_t n = read(pipe_ends[0], pixels.data() + got, pixels.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipe_ends[0]);
  if (got < pixels.size()) {
    std::fprintf(stderr, "screenshot cut short: %zu of %zu bytes\n", got, pixels.size());
    return 1;
  }
  std::printf("P6\n%u %u\n255\n", width, height);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  for (guint32 y = 0; y < height; ++y) {
    const unsigned char* in = pixels.data() + static_cast<size_t>(y) * stride;
    for (guint32 x = 0; x < width; ++x) {
      row[x * 3] = in[x * 4 + red];
      row[x * 3 + 1] = in[x * 4 + 1];
      row[x * 3 + 2] = in[x * 4 + 2 - red];
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double x = 0;
  double y = 0;
  if (argc == 4 && std::string(argv[1]) == "click" && number(argv[2], &x) && number(argv[3], &y)) {
    return click(x, y);
  }
  if (argc == 2 && std::string(argv[1]) == "screen") return screen();
  std::fprintf(stderr, "usage: %s click X Y | screen\n", argv[0]);
  return 2;
}
