#pragma once
// The process id a window names in its _NET_WM_PID property, for the X11 stand-ins that look for
// the application's window.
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
