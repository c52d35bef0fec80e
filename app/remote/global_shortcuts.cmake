# The board's global shortcuts: the desktop's GlobalShortcuts portal (QtDBus), X11 key grabs
# (Xlib, on a connection of their own) and the Shortcuts.ini they read.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
find_package(X11 REQUIRED)
add_library(clapdeck_global_shortcuts STATIC
  remote/global_shortcuts.cpp
  remote/global_shortcuts.h
  remote/portal_shortcut_list.cpp
  remote/portal_shortcut_list.h
  remote/portal_shortcuts.cpp
  remote/portal_shortcuts.h
  remote/shortcut_trigger.cpp
  remote/shortcut_trigger.h
  remote/shortcuts_file.cpp
  remote/shortcuts_file.h
  remote/shortcuts_log.cpp
  remote/shortcuts_log.h
  remote/x11_key_grabs.cpp
  remote/x11_key_grabs.h
)
target_link_libraries(clapdeck_global_shortcuts PUBLIC clapdeck_window Qt6::DBus Qt6::Gui X11::X11)
