#pragma once
// The application's icon (window, notification area, About box) and the
// notification-area icons of the agent's states, drawn at run time so that
// the program needs no image files. UI thread only.

#include <QIcon>

QIcon GetApplicationIcon();

// What the notification-area icon tells at a glance.
enum class AgentIconState { kForwarding, kStopped, kFailing };

// The shield of the application icon, drawn for `state`: blue with its bolt
// while forwarding, grey with a pause sign while stopped, and blue with a red
// exclamation badge while a target fails. Every shape has a dark outline
// inside a light halo, so the icon stands out on light and dark panels alike.
// The same object for the same state (its cacheKey does not change).
QIcon GetAgentStateIcon(AgentIconState state);
