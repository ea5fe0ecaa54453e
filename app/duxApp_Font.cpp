#include "duxApp_Font.h"

#include <QFontDatabase>
#include <QStringList>

QFont WithColourEmojiFallback(const QFont& aFont) {
  const QStringList installed = QFontDatabase::families();
  QStringList families = aFont.families();
  if (families.isEmpty()) families.append(aFont.family());
  for (const char* name : kColourEmojiFamilies) {
    const QString family = QString::fromUtf8(name);
    if (!installed.contains(family, Qt::CaseInsensitive)) continue;
    if (families.contains(family, Qt::CaseInsensitive)) return aFont;
    QFont font(aFont);
    // Listed last: the text font keeps every character it has; the emoji it lacks come from this one.
    families.append(family);
    font.setFamilies(families);
    return font;
  }
  return aFont;
}
