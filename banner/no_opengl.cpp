#include "no_opengl.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <utility>

namespace clapdeck {

namespace {

QtMessageHandler g_previousHandler = nullptr;

// What Qt and Qt WebEngine say, once each, when they find that there is no OpenGL.
void dropNoOpenGlWarning(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg
        && (text.startsWith(u"QXcbIntegration: Cannot create platform OpenGL")
            || text.startsWith(u"No suitable graphics backend found")))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

NoOpenGl::NoOpenGl()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        m_setVariable = true;
        g_previousHandler = qInstallMessageHandler(dropNoOpenGlWarning);
    }
}

NoOpenGl::~NoOpenGl()
{
    if (m_setVariable)
        qInstallMessageHandler(std::exchange(g_previousHandler, nullptr));
}

} // namespace clapdeck
