/*
 * Holds one process-wide configuration record, handed out by const reference and replaced by
 * copying over it in place.
 */
#include "vyro/core/configuration.h"

namespace vyro::core {
namespace {

constinit VyroConfiguration g_configuration;

}  // namespace

const VyroConfiguration& GetConfiguration() { return g_configuration; }

void SetConfiguration(const VyroConfiguration& configuration) {
  g_configuration = configuration;
}

}  // namespace vyro::core
