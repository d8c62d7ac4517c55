#pragma once
// What the X11 test tools do with the application's window: find it by the process id it names in
// its _NET_WM_PID property, and ask it to close as a window manager's close button does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

inline bool window_pid(Display* display, Window window, unsigned long& pid) {
  Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool found = count == 1 && format == 32;
  if (found) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return found;
}

inline void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}
