#pragma once
// The application's icon (window, notification area, About box), drawn at
// run time so that the program needs no image files. UI thread only.

#include <QIcon>

QIcon GetApplicationIcon();
