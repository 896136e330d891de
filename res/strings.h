#pragma once

// The string table: program strings, the status prompts and tooltips of the
// commands, status-bar indicators and the window system-menu prompts.

#include <QString>

/// Any thread. The text of string `id`, exactly as tabled; a null QString for an
/// identifier the table does not hold.
QString LoadString(int id);

/// Any thread. The status-bar prompt of command `id`: its string up to the line
/// break (the whole string when it has none); null when the command has no string.
QString CommandPrompt(int id);

/// Any thread. The tooltip of command `id`: its string after the line break;
/// null when the string has no tooltip part or the command has no string.
QString CommandTip(int id);
