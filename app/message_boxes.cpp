#include "message_boxes.h"

#include "application_title.h"
#include "error_text.h"

#include <QApplication>
#include <QMessageBox>

namespace clapdeck {

void showErrorBox(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle),
        errorBoxText(message), QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void reportCurrentException()
{
    showErrorBox(currentExceptionMessage());
}

void showPlainMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text,
        QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageDialog"));
    box.exec();
}

void showSystemErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("SystemMessageBox"));
    box.exec();
}

} // namespace clapdeck
