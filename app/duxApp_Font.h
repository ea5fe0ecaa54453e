#pragma once
// The window's font with a colour emoji family behind it, so that summaries with emoji show them instead of
// boxes or the monochrome outlines a text font may carry.

#include <QFont>

// The emoji families looked for, in order of preference; fonts-noto-color-emoji provides the first.
inline constexpr const char* kColourEmojiFamilies[] = {"Noto Color Emoji", "Twemoji", "JoyPixels"};

// aFont's families followed by the first installed colour emoji family (none installed: aFont unchanged).
QFont WithColourEmojiFallback(const QFont& aFont);
