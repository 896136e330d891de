#pragma once

// Accelerator tables as data. Every key is a plain key combination; the shell
// turns each row into a shortcut of the command's action.

#include <QKeySequence>

#include <vector>

struct CAccel
{
    QKeySequence m_key;
    int m_id = 0; // command identifier
};

/// Any thread. The rows of accelerator table `id` (IDR_MAINFRAME), in table order;
/// several rows may name the same command. Empty for any other identifier.
const std::vector<CAccel> &LoadAccelerators(int id);
