// The board's and the strip's processes draw without OpenGL.
//
// Threads: the main thread, created before the process's second thread starts.
#pragma once

namespace clapdeck {

// Keeps Qt's X11 platform from loading OpenGL in this process: QT_XCB_GL_INTEGRATION=none, unless
// the user chose an integration. Create it before the application object and before any other
// thread, and keep it while the application runs. The variable stays in the environment for the
// whole run (nothing writes the environment once threads run: start_environment.h); the
// programs the board starts get the environment without it. Qt
// WebEngine's library asks for an OpenGL context while the application object is made, even in
// a process that never makes a browser, and a browser made without OpenGL says so once; those two
// warnings are dropped while this lives. Without OpenGL, Qt Widgets draw as always; a Qt Quick
// widget (the browser's) needs Qt Quick's software renderer.
class NoOpenGl {
public:
    NoOpenGl();
    ~NoOpenGl();
    NoOpenGl(const NoOpenGl&) = delete;
    NoOpenGl& operator=(const NoOpenGl&) = delete;

private:
    bool m_setVariable = false;
};

} // namespace clapdeck
