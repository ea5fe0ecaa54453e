#pragma once
// Text between the controllers and the widgets: UTF-8 std::string on our side, QString on Qt's, and the
// multi-line boxes' text as lines each ended by CR LF.

#include <QDate>
#include <QString>
#include <QTime>
#include <optional>
#include <string>

#include "duxBase_Helpers.h"

inline QString ToQ(const std::string& aText) {
  return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
}
inline std::string FromQ(const QString& aText) { return aText.toUtf8().toStdString(); }

// A box's plain text (lines split by LF, CR LF or CR) as lines each ended by CR LF; "" stays "".
std::string MemoLinesText(const std::string& aPlain);
// What a box shows for such a text: the lines joined by LF, without the last line's end.
std::string MemoDisplayText(const std::string& aLines);

class QWidget;
// An input box over aParent with an empty default: the answer, or nothing when cancelled.
std::optional<std::string> AskInInputBox(QWidget* aParent, const std::string& aTitle, const std::string& aPrompt);

QDate ToQDate(TDateTime aValue);
QTime ToQTime(TDateTime aValue);
TDateTime FromQDate(const QDate& aDate);
TDateTime FromQTime(const QTime& aTime);

// Whether an event's zone (an IANA name such as "Europe/Berlin", as the service gives it) is the local one:
// the zone TZ names, or the system's (/etc/localtime) when TZ is not set. Another name of the same zone file
// ("UTC" for "Etc/UTC") counts as the same zone; no zone at all counts as local.
bool IsLocalZone(const std::string& aZone);
// The wall-clock date-time in aZone of the instant aLocal names in local time; nothing when the system does
// not know the zone.
std::optional<TDateTime> LocalToZone(TDateTime aLocal, const std::string& aZone);
