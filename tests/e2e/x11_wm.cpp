// The little of a window manager the end-to-end suite needs, and a look at what it did:
//   corvanta_x11_wm watch       honours minimise requests (ICCCM WM_CHANGE_STATE) and windows
//                               that ask to start minimised: the window is unmapped and marked
//                               iconic, as a taskbar shows it; keeps WM_STATE current as windows
//                               are mapped and withdrawn. Prints "ready".
//   corvanta_x11_wm state PID   prints the WM_STATE of the program's top-level window: normal,
//                               iconic, withdrawn, or none when it has no managed window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../helpers/x11_window_pid.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

struct Atoms {
  Atom wm_state, wm_change_state, net_wm_state, hidden;
  explicit Atoms(Display* d)
      : wm_state(XInternAtom(d, "WM_STATE", False)),
        wm_change_state(XInternAtom(d, "WM_CHANGE_STATE", False)),
        net_wm_state(XInternAtom(d, "_NET_WM_STATE", False)),
        hidden(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)) {}
};

void set_state(Display* d, const Atoms& a, Window w, long state) {
  long value[2] = {state, None};
  XChangeProperty(d, w, a.wm_state, a.wm_state, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(value), 2);
  if (state == IconicState) {
    Atom hidden = a.hidden;
    XChangeProperty(d, w, a.net_wm_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hidden), 1);
  } else {
    XDeleteProperty(d, w, a.net_wm_state);
  }
}

bool top_level(Display* d, Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, w, &attributes) != 0 && !attributes.override_redirect;
}

long wm_state(Display* d, const Atoms& a, Window w);

// A window mapped from the withdrawn state asks, through its hints, to start minimised.
bool starts_iconic(Display* d, const Atoms& a, Window w) {
  long state = wm_state(d, a, w);
  if (state != -1 && state != WithdrawnState) return false;
  XWMHints* hints = XGetWMHints(d, w);
  bool iconic =
      hints != nullptr && (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
  if (hints != nullptr) XFree(hints);
  return iconic;
}

int watch(Display* d) {
  Atoms a(d);
  Window root = DefaultRootWindow(d);
  // Windows come and go under us; a request on one already gone is not a reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  std::signal(SIGTERM, [](int) { stopping = 1; });
  int fd = ConnectionNumber(d);
  while (!stopping) {
    if (XPending(d) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      timeval tick{0, 200000};
      select(fd + 1, &fds, nullptr, nullptr, &tick);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == a.wm_change_state &&
        e.xclient.data.l[0] == IconicState) {
      set_state(d, a, e.xclient.window, IconicState);
      XUnmapWindow(d, e.xclient.window);
    } else if (e.type == MapNotify && !e.xmap.override_redirect && e.xmap.event == root) {
      if (starts_iconic(d, a, e.xmap.window)) {
        set_state(d, a, e.xmap.window, IconicState);
        XUnmapWindow(d, e.xmap.window);
      } else {
        set_state(d, a, e.xmap.window, NormalState);
      }
    } else if (e.type == UnmapNotify && e.xunmap.send_event && top_level(d, e.xunmap.window)) {
      // The synthetic unmap of a client withdrawing its window (ICCCM 4.1.4).
      set_state(d, a, e.xunmap.window, WithdrawnState);
    }
    XFlush(d);
  }
  return 0;
}

// -1 when the window has no WM_STATE (never managed).
long wm_state(Display* d, const Atoms& a, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, a.wm_state, 0, 2, False, a.wm_state, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return -1;
  }
  long state = count >= 1 ? reinterpret_cast<long*>(data)[0] : -1;
  XFree(data);
  return state;
}

int state(Display* d, unsigned long pid) {
  Atoms a(d);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 1;
  const char* shown = "none";
  for (unsigned int i = 0; i < count; ++i) {
    unsigned long owner = 0;
    if (!window_pid(d, children[i], owner) || owner != pid) continue;
    long s = wm_state(d, a, children[i]);
    if (s == NormalState) shown = "normal";
    if (s == IconicState) shown = "iconic";
    if (s == WithdrawnState) shown = "withdrawn";
    if (s != -1) break;
  }
  if (children != nullptr) XFree(children);
  std::printf("%s\n", shown);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool watching = argc == 2 && std::strcmp(argv[1], "watch") == 0;
  bool asking = argc == 3 && std::strcmp(argv[1], "state") == 0;
  if (!watching && !asking) {
    std::fprintf(stderr, "usage: corvanta_x11_wm watch | state PID\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "corvanta_x11_wm: cannot open the display\n");
    return 1;
  }
  int code = watching ? watch(d) : state(d, std::strtoul(argv[2], nullptr, 10));
  XCloseDisplay(d);
  return code;
}
