#include "font_substitutions.h"

#include <QFont>
#include <QStringList>

namespace clapdeck {

void installFontSubstitutions()
{
    const QStringList songFonts{QStringLiteral("AR PL UMing CN"),
        QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), songFonts);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), songFonts);
}

} // namespace clapdeck
