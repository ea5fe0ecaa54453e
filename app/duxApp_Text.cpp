#include "duxApp_Text.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QInputDialog>
#include <QLineEdit>
#include <QTimeZone>
#include <cstdlib>

std::string MemoLinesText(const std::string& aPlain) {
  std::string out;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < aPlain.size(); ++i) {
    const char c = aPlain[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < aPlain.size() && aPlain[i + 1] == '\n') ++i;
      out += line + "\r\n";
      line.clear();
      open = false;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) out += line + "\r\n";
  return out;
}

std::string MemoDisplayText(const std::string& aLines) {
  std::string out = ReplaceText(ReplaceText(aLines, "\r\n", "\n"), "\r", "\n");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

QDate ToQDate(TDateTime aValue) {
  int y, m, d;
  DecodeDate(aValue, y, m, d);
  return QDate(y, m, d);
}

QTime ToQTime(TDateTime aValue) {
  int h, mi, s, ms;
  DecodeTime(aValue, h, mi, s, ms);
  return QTime(h, mi, s, ms);
}

TDateTime FromQDate(const QDate& aDate) { return EncodeDate(aDate.year(), aDate.month(), aDate.day()); }

TDateTime FromQTime(const QTime& aTime) { return EncodeTime(aTime.hour(), aTime.minute(), aTime.second(), 0); }

std::optional<std::string> AskInInputBox(QWidget* aParent, const std::string& aTitle, const std::string& aPrompt) {
  bool ok = false;
  const QString answer = QInputDialog::getText(aParent, ToQ(aTitle), ToQ(aPrompt), QLineEdit::Normal, {}, &ok);
  if (!ok) return std::nullopt;
  return FromQ(answer);
}

namespace {

// The zone files the C library reads for TZ.
std::string ZoneFolder() {
  const char* folder = std::getenv("TZDIR");
  return folder && *folder ? folder : "/usr/share/zoneinfo";
}

// The zone file a zone name stands for, as the C library finds it; empty for a name that leaves the
// folder (the name comes from the service).
std::string ZoneFile(const std::string& aName) {
  if (aName.empty() || aName.find("..") != std::string::npos) return {};
  return aName[0] == '/' ? aName : ZoneFolder() + "/" + aName;
}

bool SameFile(const std::string& aOne, const std::string& aOther) {
  struct stat one {}, other {};
  return !aOne.empty() && !aOther.empty() && ::stat(aOne.c_str(), &one) == 0 && ::stat(aOther.c_str(), &other) == 0 &&
         one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

bool IsLocalZone(const std::string& aZone) {
  if (aZone.empty()) return true;
  const char* tz = std::getenv("TZ");
  std::string local = tz ? tz : "";
  if (!local.empty() && local[0] == ':') local.erase(0, 1);
  if (tz && local.empty()) local = "UTC";  // what the C library takes an empty TZ for
  if (local == aZone) return true;
  if (aZone[0] == '/') return false;  // the service names zones, never files
  return SameFile(tz ? ZoneFile(local) : std::string("/etc/localtime"), ZoneFile(aZone));
}

// Qt reads the same zone files as the C library. Switching TZ to convert with the C library itself would
// change the local time of every other thread meanwhile.
std::optional<TDateTime> LocalToZone(TDateTime aLocal, const std::string& aZone) {
  const QByteArray id = QByteArray::fromStdString(aZone);
  if (aZone.empty() || !QTimeZone::isTimeZoneIdAvailable(id)) return std::nullopt;
  const QTimeZone zone(id);
  if (!zone.isValid()) return std::nullopt;
  int y, m, d, h, n, s, ms;
  DecodeDateTime(LocalToUTC(aLocal), y, m, d, h, n, s, ms);
  const QDateTime there = QDateTime(QDate(y, m, d), QTime(h, n, s, ms), Qt::UTC).toTimeZone(zone);
  if (!there.isValid()) return std::nullopt;
  return EncodeDateTime(there.date().year(), there.date().month(), there.date().day(), there.time().hour(),
                        there.time().minute(), there.time().second(), there.time().msec());
}
