#include "duxApp_Text.h"

#include <QInputDialog>
#include <QLineEdit>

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
