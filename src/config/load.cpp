#include "config/config.hpp"
#include "config/yaml_reader.hpp"

namespace tovek::config {

Expected<ConfigStore, Error> load_config(std::string_view user_text) {
  auto tovek_files = program_tovek_files();
  if (!tovek_files) return make_unexpected(std::move(tovek_files).error());
  return load_config(user_text, *tovek_files);
}

Expected<ConfigStore, Error> load_config(std::string_view user_text, std::string_view tovek_files) {
  auto defaults = detail::parse_yaml_documents(default_config_text(tovek_files));
  if (!defaults)
    return make_unexpected(Error("The built-in default configuration does not parse: " +
                                 defaults.error().message()));
  // The built-in text is fixed and its one gap is quoted when need be, so this cannot fail in a
  // working build; it is still an error rather than a crash.
  if (defaults->empty() || !defaults->back().is_mapping())
    return make_unexpected(Error("The built-in default configuration is not a mapping."));

  auto user = detail::parse_yaml_documents(user_text);
  if (!user) return make_unexpected(std::move(user).error());
  if (user->size() > 1) {
    return make_unexpected(
        ConfigError{ConfigError::Kind::NumberOfYamlDocuments, {}, user->size()}.boxed());
  }
  // No document, a null one ("---"), a scalar or a sequence all leave the user's mapping empty,
  // so every key comes from the defaults.
  Value user_mapping = Value::mapping({});
  if (user->size() == 1 && user->front().is_mapping()) user_mapping = std::move(user->front());
  return ConfigStore(std::move(user_mapping), std::move(defaults->back()));
}

}  // namespace tovek::config
