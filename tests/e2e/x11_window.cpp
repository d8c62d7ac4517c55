// A program's top-level window as the suite sees it under a window manager or none:
//   corvanta_x11_window state PID   prints normal or iconic (its WM_STATE while managed),
//                                   withdrawn (the program hid it, so the manager let it go), or
//                                   none (the program has no top-level window).
//   corvanta_x11_window close PID   what the manager's close button sends (WM_DELETE_WINDOW) to
//                                   the program's shown window.
//   corvanta_x11_window frame PID   the shown window with its frame (_NET_FRAME_EXTENTS) and the
//                                   screen's work area (_NET_WORKAREA), as JSON in root pixels,
//                                   and whether it is the active window.
//   corvanta_x11_window screen      the whole screen as a binary PPM image on standard output.
// A reparenting window manager puts each client inside a frame of its own, so the windows are
// looked for below the root's children too.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../helpers/x11_windows.hpp"

namespace {

// Frames nest the client a level or two deep; nothing the test looks for is deeper.
constexpr int kDepth = 4;

struct Found {
  long managed = -1;  // WM_STATE of a managed window, or -1
  bool window = false;
  Window shown = None;  // mapped and viewable
};

bool has_property(Display* d, Window w, Atom property) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success) {
    return false;
  }
  if (data != nullptr) XFree(data);
  return type != None;
}

long wm_state(Display* d, Window w) {
  Atom property = XInternAtom(d, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 2, False, property, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return -1;
  }
  long state = count >= 1 ? reinterpret_cast<long*>(data)[0] : -1;
  XFree(data);
  return state;
}

// The program's top-level windows carry a window type; its client leader, popups and menus
// (override-redirect) are not what a user sees on the taskbar.
void look(Display* d, Window w, unsigned long pid, int depth, Found& found) {
  XWindowAttributes attributes;
  unsigned long owner = 0;
  if (XGetWindowAttributes(d, w, &attributes) != 0 && !attributes.override_redirect &&
      window_pid(d, w, owner) && owner == pid &&
      has_property(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False))) {
    found.window = true;
    if (attributes.map_state == IsViewable) found.shown = w;
    long state = wm_state(d, w);
    if (state == NormalState || state == IconicState) found.managed = state;
  }
  if (depth == 0 || found.managed != -1) return;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count && found.managed == -1; ++i)
    look(d, children[i], pid, depth - 1, found);
  if (children != nullptr) XFree(children);
}

// Up to `count` 32-bit values of a property (CARDINAL or WINDOW).
int cardinals(Display* d, Window w, const char* name, long* out, int count) {
  Atom type;
  int format;
  unsigned long got, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, count, False, AnyPropertyType, &type,
                         &format, &got, &after, &data) != Success ||
      data == nullptr) {
    return 0;
  }
  int n = format == 32 ? static_cast<int>(got) : 0;
  for (int i = 0; i < n && i < count; ++i) out[i] = reinterpret_cast<long*>(data)[i];
  XFree(data);
  return n;
}

int print_frame(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  Window child;
  XWindowAttributes attributes;
  int x = 0, y = 0;
  if (XGetWindowAttributes(d, w, &attributes) == 0 ||
      !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
    std::fprintf(stderr, "corvanta_x11_window: the window went away\n");
    return 1;
  }
  long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
  cardinals(d, w, "_NET_FRAME_EXTENTS", extents, 4);
  long area[4] = {0, 0, 0, 0};
  if (cardinals(d, root, "_NET_WORKAREA", area, 4) != 4) {
    area[2] = DisplayWidth(d, DefaultScreen(d));
    area[3] = DisplayHeight(d, DefaultScreen(d));
  }
  long active = 0;
  cardinals(d, root, "_NET_ACTIVE_WINDOW", &active, 1);
  std::printf(
      "{\"x\":%ld,\"y\":%ld,\"width\":%ld,\"height\":%ld,\"workarea\":[%ld,%ld,%ld,%ld],"
      "\"active\":%s}\n",
      x - extents[0], y - extents[2], attributes.width + extents[0] + extents[1],
      attributes.height + extents[2] + extents[3], area[0], area[1], area[2], area[3],
      static_cast<Window>(active) == w ? "true" : "false");
  return 0;
}

int print_screen(Display* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes attributes;
  XGetWindowAttributes(d, root, &attributes);
  XImage* image = XGetImage(d, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "corvanta_x11_window: cannot read the screen\n");
    return 1;
  }
  std::printf("P6\n%d %d\n255\n", attributes.width, attributes.height);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>((pixel & image->red_mask) >> 16),
                              static_cast<unsigned char>((pixel & image->green_mask) >> 8),
                              static_cast<unsigned char>(pixel & image->blue_mask)};
      std::fwrite(rgb, 1, 3, stdout);
    }
  }
  XDestroyImage(image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool asking = argc == 3 && std::strcmp(argv[1], "state") == 0;
  bool closing = argc == 3 && std::strcmp(argv[1], "close") == 0;
  bool framing = argc == 3 && std::strcmp(argv[1], "frame") == 0;
  bool shooting = argc == 2 && std::strcmp(argv[1], "screen") == 0;
  if (!asking && !closing && !framing && !shooting) {
    std::fprintf(stderr, "usage: corvanta_x11_window state|close|frame PID | screen\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "corvanta_x11_window: cannot open the display\n");
    return 1;
  }
  if (shooting) {
    int code = print_screen(d);
    XCloseDisplay(d);
    return code;
  }
  // Windows come and go while the tree is walked; one gone is simply not there.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Found found;
  Window root = DefaultRootWindow(d);
  Window unused, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &unused, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found.managed == -1; ++i)
      look(d, children[i], std::strtoul(argv[2], nullptr, 10), kDepth, found);
    if (children != nullptr) XFree(children);
  }
  int code = 0;
  if (framing) {
    if (found.shown == None) {
      std::fprintf(stderr, "corvanta_x11_window: process %s shows no window\n", argv[2]);
      code = 1;
    } else {
      code = print_frame(d, found.shown);
    }
  } else if (closing) {
    if (found.shown == None) {
      std::fprintf(stderr, "corvanta_x11_window: process %s shows no window\n", argv[2]);
      code = 1;
    } else {
      request_close(d, found.shown);
    }
  } else {
    const char* shown = found.managed == NormalState   ? "normal"
                        : found.managed == IconicState ? "iconic"
                        : found.window                 ? "withdrawn"
                                                       : "none";
    std::printf("%s\n", shown);
  }
  XCloseDisplay(d);
  return code;
}
