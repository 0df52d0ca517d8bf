// Private preview's wiring: the setting that switches it, the store of
// approved phones, the status page's buttons, and what plug-ins learn of
// phones waiting for approval.
#pragma once

#include <memory>
#include <string>

#include "logging/logger.h"
#include "pluginbus/server.h"
#include "settings/store.h"
#include "transport/lanserver.h"

namespace zv::helper {

// The bus's settings access, with a change of privatePreview passed on to
// the LAN server as it is made (also when saving it fails: the store keeps
// the change in memory, and so does the server).
std::shared_ptr<pluginbus::SettingsAccess> followPrivateSetting(std::shared_ptr<pluginbus::SettingsAccess> inner,
                                                                std::shared_ptr<transport::LANServer> lan);

// Loads the approved phones, applies the setting in force, and installs the
// status page's actions and the held-phone list for plug-ins. Call before
// the bus and the LAN server start.
void wirePrivatePreview(pluginbus::Server& bus, std::shared_ptr<transport::LANServer> lan,
                        std::shared_ptr<settings::Store> settingsStore, const std::string& dataDir,
                        logging::Logger log);

}  // namespace zv::helper
