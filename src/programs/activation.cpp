/*
 * Counts, for each local reference, the distinct contacts made from it on a given day. Both public
 * entry points end in one template, which looks up the covering program for each reference and
 * hands the counting pass a filter built on made_from and a key built on activation_key. The
 * program supplies just the key dimensions and the target, so a reference without one is still
 * counted, under the default dimensions. Nothing is carried over from one reference to the next.
 */
#include "programs/activation.hpp"

#include <algorithm>

#include "model/passes.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::programs {

namespace {

// Stands in whenever the dimensions given are empty. Listing remote_call has no effect on the key,
// because activation_key puts the call in whatever the dimensions say.
constexpr rules::Field DEFAULT_DIMENSIONS[] = {rules::Field::remote_call, rules::Field::band, rules::Field::mode,
                                               rules::Field::remote_reference};

bool has(std::span<const rules::Field> dimensions, rules::Field f) {
    return std::find(dimensions.begin(), dimensions.end(), f) != dimensions.end();
}

std::string key_text(std::string_view text) { return unicode::ascii_upper(unicode::trim(text)); }

// The program that counts activations of `reference`: the first active
// activator program with requirements whose reference program is its program.
const Program* applying(const std::vector<Program>& programs, const model::Reference& reference) {
    // List order decides: with two active activators for one reference program, the later one is
    // ignored. A match without requirements is passed over, which lets progress_over dereference
    // requirements unchecked.
    for (const Program& p : programs)
        if (p.active && p.rules.role == rules::Role::activator && p.rules.reference_program &&
            unicode::equal_ascii_nocase(*p.rules.reference_program, reference.program) && p.rules.requirements)
            return &p;
    return nullptr;
}

template <class Contacts>
std::vector<Progress> progress_over(const std::vector<Program>& programs, std::span<const model::Reference> references,
                                    std::string_view day, Contacts&& contacts) {
    std::vector<Progress> out;
    for (const model::Reference& reference : references) {
        // The result can be shorter than the input, so positions in the two lists need not match.
        if (reference.side != model::Side::local) continue;
        const Program* program = applying(programs, reference);
        // An empty span makes activation_key fall back to its defaults. Otherwise the span points
        // into the caller's program list, which must stay unchanged during the count.
        const std::span<const rules::Field> dimensions =
            program ? std::span<const rules::Field>(program->rules.requirements->activation_unique_by)
                    : std::span<const rules::Field>();
        // The day is a plain text prefix of start_utc and is not parsed, so a shorter prefix takes
        // in more contacts.
        const auto counted = model::activation_keys(
            contacts,
            [&](const model::Qso& c) { return c.start_utc.starts_with(day) && made_from(c, reference); },
            [&](const model::Qso& c) { return activation_key(c, reference.program, dimensions); });
        Progress p{reference.program, reference.code, counted.progress, std::nullopt};
        if (program) p.target = program->rules.requirements->minimum_score;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// One match is enough, so a contact made from two local references at once counts for both.
bool made_from(const model::Qso& contact, const model::Reference& reference) {
    return std::any_of(contact.references.begin(), contact.references.end(), [&](const model::Reference& r) {
        return r.side == model::Side::local && unicode::equal_ascii_nocase(r.program, reference.program) &&
               unicode::equal_ascii_nocase(r.code, reference.code);
    });
}

ActivationKey activation_key(const model::Qso& contact, std::string_view program,
                             std::span<const rules::Field> dimensions) {
    if (dimensions.empty()) dimensions = DEFAULT_DIMENSIONS;
    ActivationKey k;
    k.call = key_text(contact.call);
    if (has(dimensions, rules::Field::band)) k.band = key_text(contact.band);
    if (has(dimensions, rules::Field::mode)) {
        const std::string mode = key_text(contact.mode);
        const std::string submode = key_text(contact.submode);
        // Voice sidebands fold into one mode and their submode is ignored: LSB and USB both give
        // SSB. Elsewhere the submode wins: MFSK with FT4 gives FT4, while CW with a blank submode
        // stays CW.
        if (mode == "SSB" || mode == "USB" || mode == "LSB")
            k.mode = "SSB";
        else
            k.mode = submode.empty() ? mode : submode;
    }
    if (has(dimensions, rules::Field::remote_reference)) {
        for (const model::Reference& r : contact.references)
            if (r.side == model::Side::remote && unicode::equal_ascii_nocase(r.program, program))
                k.references.push_back(key_text(r.code));
        // Sorting must come first, because std::unique drops equal neighbours only. It also makes
        // the codes B, A and A, B the same key.
        std::sort(k.references.begin(), k.references.end());
        k.references.erase(std::unique(k.references.begin(), k.references.end()), k.references.end());
    }
    return k;
}

void Progress::write(json::Writer& w) const {
    w.begin_object();
    w.member("program", program);
    w.member("code", code);
    w.key("count");
    w.u64(count);
    w.key("target");
    if (target)
        w.u64(*target);
    else
        w.null();
    w.end_object();
}

std::vector<Progress> activation_progress(const std::vector<Program>& programs,
                                          std::span<const model::Reference> references, std::string_view day,
                                          std::span<const model::Qso> contacts) {
    return progress_over(programs, references, day, contacts);
}

std::vector<Progress> activation_progress(const std::vector<Program>& programs,
                                          std::span<const model::Reference> references, std::string_view day,
                                          std::span<const std::optional<model::Qso>> contacts) {
    // The template needs plain contacts, so the present ones are copied. The copies must live
    // until the count returns.
    std::vector<model::Qso> present;
    for (const std::optional<model::Qso>& c : contacts)
        if (c) present.push_back(*c);
    return progress_over(programs, references, day, std::span<const model::Qso>(present));
}

}  // namespace kelvorn::programs
