// What an FMU of a Kelvarn model holds, shared by the packer (kelvarn fmu)
// and the FMU's own library:
//
//   modelDescription.xml
//   binaries/linux64/<id>.so           the FMI functions over the host
//   binaries/linux64/lib*.so*          the solver libraries it needs
//   binaries/linux64/plugins/*.so      the model's S-function plug-ins
//   binaries/linux64/Kelvarn_files/    the property library and CoolProp
//   resources/model.json               the model (data files' paths rewritten)
//   resources/interface.json           its FMU variables (fmu/interface_file.hpp)
//   resources/files/                   the timeseries data files
//   documentation/index.html           the model and its variables
//
// The plug-ins resolve the property library's relative path
// Kelvarn_files/... against binaries/linux64/ (the host names that folder
// to them), so the importer's current folder plays no part.
#pragma once

#include <string>

namespace kv {

constexpr const char *FMU_MODEL_FILE = "model.json";
constexpr const char *FMU_DATA_FOLDER = "files";
constexpr const char *FMU_PLUGIN_FOLDER = "plugins";
constexpr const char *FMU_INTERFACE_FILE = "interface.json";

// The GUID of a packed model: a hash of every file under `resources` but
// the interface file, which is made from the others and carries the GUID
// (relative path and bytes, in path order), as "{8-4-4-4-12}" hex digits.
// Throws std::runtime_error when a file cannot be read.
std::string resources_guid(const std::string &resources);

// A model name as an FMU's model identifier (a C identifier).
std::string model_identifier(const std::string &name);

// What keeps `text` out of an XML 1.0 document, or "" when nothing does:
// bytes that are not UTF-8, a control character other than tab, line feed
// and carriage return (XML has no way to write one, not even as a
// character reference), a surrogate, or a non-character (U+FFFE, U+FFFF and
// the like in every plane, U+FDD0 to U+FDEF). Said as e.g. "the control
// character \x07 at byte 3".
std::string xml_text_fault(const std::string &text);

// `text` (free of xml_text_fault's faults) as XML character data or an
// attribute value: markup characters as entities, tab, line feed and
// carriage return as character references (an attribute keeps them so).
std::string xml_escape(const std::string &text);

} // namespace kv
