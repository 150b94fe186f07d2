// Helpers of the window tests on a sound server: a daemon of the test's own
// (OwnServer, devices/sound_server/own_server_support.h) and choosing a list
// entry as the user does.
#pragma once

#include <QComboBox>

#include "devices/sound_server/own_server_support.h"
#include "devices/sound_server/plain_client_support.h"

namespace kvtest {

// Chooses entry AIndex of a list as the user does.
inline void Choose(QComboBox* ACombo, int AIndex) {
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

}  // namespace kvtest
