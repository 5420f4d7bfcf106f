#pragma once
// The canonical texts a package's digests are taken over, written straight in
// their final member order. The general canonical writer notes every key and
// sorts each object as it closes; a contact's members and those of the lists
// below have fixed names, so their order is known in advance. The bytes are
// those of json::canonical of the same value, always.
#include <span>
#include <string>

#include "export/export.hpp"
#include "model/model.hpp"

namespace kelvorn::export_::detail {

// Appends json::canonical(contact) to `out`.
void append_canonical(std::string& out, const model::Qso& contact);

// The canonical text of a list of records: the array of their canonical forms.
void append_canonical(std::string& out, std::span<const SourceRecord> sources);
void append_canonical(std::string& out, std::span<const ExportFile> files);

}  // namespace kelvorn::export_::detail
