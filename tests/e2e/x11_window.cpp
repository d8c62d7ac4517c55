// A program's top-level window as the suite sees it under a window manager or none:
//   corvanta_x11_window state PID   prints normal or iconic (its WM_STATE while managed),
//                                   withdrawn (the program hid it, so the manager let it go), or
//                                   none (the program has no top-level window).
//   corvanta_x11_window close PID   what the manager's close button sends (WM_DELETE_WINDOW) to
//                                   the program's shown window.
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

}  // namespace

int main(int argc, char** argv) {
  bool asking = argc == 3 && std::strcmp(argv[1], "state") == 0;
  bool closing = argc == 3 && std::strcmp(argv[1], "close") == 0;
  if (!asking && !closing) {
    std::fprintf(stderr, "usage: corvanta_x11_window state|close PID\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "corvanta_x11_window: cannot open the display\n");
    return 1;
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
  if (closing) {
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
