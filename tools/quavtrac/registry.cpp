/*
 * Keeps the tables of command registrars, drain sinks and output formats, filled by constructors
 * of static objects in other source files. Each table is a static inside a function, built on
 * first use, so a registration works whatever order the source files are initialized in.
 */
#include "registry.hpp"

#include <map>

namespace qtool {

namespace {
std::vector<CommandRegistrar>& registrars() {
  static std::vector<CommandRegistrar> r;
  return r;
}
std::map<std::string, DrainSinkFactory>& sinks() {
  static std::map<std::string, DrainSinkFactory> s;
  return s;
}
std::map<std::string, RecordFormatter>& formats() {
  static std::map<std::string, RecordFormatter> f;
  return f;
}
}  // namespace

RegisterCommands::RegisterCommands(CommandRegistrar add) { registrars().push_back(add); }
const std::vector<CommandRegistrar>& command_registrars() { return registrars(); }

RegisterDrainSink::RegisterDrainSink(std::string name, DrainSinkFactory make) {
  sinks()[std::move(name)] = std::move(make);
}
// The pointer leads into the map's node: adding other names leaves it valid, and registering the
// same name again replaces the factory behind it.
const DrainSinkFactory* find_drain_sink(const std::string& name) {
  const auto it = sinks().find(name);
  return it == sinks().end() ? nullptr : &it->second;
}
std::vector<std::string> drain_sink_names() {
  std::vector<std::string> names;
  for (const auto& [name, f] : sinks()) names.push_back(name);
  return names;
}

RegisterOutputFormat::RegisterOutputFormat(std::string name, RecordFormatter format) {
  formats()[std::move(name)] = std::move(format);
}
const RecordFormatter* find_output_format(const std::string& name) {
  const auto it = formats().find(name);
  return it == formats().end() ? nullptr : &it->second;
}
std::vector<std::string> output_format_names() {
  std::vector<std::string> names{"text", "jsonl"};
  // The list already begins with both built-in names, so registering one again must not show it
  // twice.
  for (const auto& [name, f] : formats())
    if (name != "text" && name != "jsonl") names.push_back(name);
  return names;
}

}  // namespace qtool
