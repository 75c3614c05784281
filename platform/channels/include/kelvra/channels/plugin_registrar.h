#pragma once

// What a host plug-in registers its channels through: its name (its class name) and the
// messenger of the UI engine.

#include "kelvra/channels/messenger.h"

#include <string>

namespace kelvra::channels {

class PluginRegistrar {
public:
    PluginRegistrar(std::string pluginName, Messenger &messenger)
        : pluginName_(std::move(pluginName))
        , messenger_(&messenger)
    {
    }

    const std::string &pluginName() const { return pluginName_; }
    Messenger &messenger() const { return *messenger_; }

private:
    std::string pluginName_;
    Messenger *messenger_;
};

} // namespace kelvra::channels
