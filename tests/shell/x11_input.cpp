// Plays the user's part at the X server for the shell tests: the window manager's close
// request (the close button) and real key presses through XTest.
//   corvanta_x11_input close PID
//   corvanta_x11_input key PID KEY     (KEY pressed with Control held, e.g. "w")
//   corvanta_x11_input click X Y       (the first button, at that point of the screen)
//   corvanta_x11_input click PID X Y BUTTON   (X, Y inside the window; BUTTON 3 is a right click)
//   corvanta_x11_input popups PID      (prints how many pop-up windows, menus, it shows)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../helpers/x11_windows.hpp"

namespace {

// The program's visible top-level window.
Window find_window(Display* display, unsigned long pid) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    unsigned long owner = 0;
    XWindowAttributes attributes;
    if (window_pid(display, children[i], owner) && owner == pid &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: corvanta_x11_input close|key|click|popups PID [ARGS] | click X Y\n");
    return 2;
  }
  std::string action = argv[1];
  unsigned long pid = std::strtoul(argv[2], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  if (action == "click" && argc == 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(display, False);
    usleep(50000);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  Window window = find_window(display, pid);
  if (window == None) {
    std::fprintf(stderr, "no visible window of process %lu\n", pid);
    XCloseDisplay(display);
    return 1;
  }
  if (action == "close") {
    request_close(display, window);
  } else if (action == "key" && argc == 4) {
    // Without a window manager the keyboard follows the pointer: put it over the window.
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    usleep(100000);
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode key = XKeysymToKeycode(display, XStringToKeysym(argv[3]));
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
  } else if (action == "click" && argc == 6) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), std::atoi(argv[3]),
                          std::atoi(argv[4]), &x, &y, &child);
    auto button = static_cast<unsigned int>(std::atoi(argv[5]));
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    usleep(100000);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  } else if (action == "popups") {
    // Menus are override-redirect windows of the same process, mapped at the root.
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int count = 0, popups = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        unsigned long owner = 0;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && attributes.override_redirect &&
            window_pid(display, children[i], owner) && owner == pid) {
          ++popups;
        }
      }
    }
    if (children != nullptr) XFree(children);
    std::printf("%u\n", popups);
  } else {
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    XCloseDisplay(display);
    return 2;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
