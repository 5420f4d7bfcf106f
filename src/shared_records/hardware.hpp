#pragma once
// What a preset save uses of the station hardware settings (the meta rows "rig",
// "rig_launch", "rotor" and "rotor_launch"). Their record, their checks and their
// writer belong to the station hardware module, which is not built yet; until it
// is, a save that carries hardware settings hands them in through this interface.
#include "sqlite/sqlite.hpp"

namespace kelvorn::equipment {

class Hardware {
public:
    virtual ~Hardware() = default;
    // The first rule broken, as kelvorn::Error ("invalid hardware address",
    // "invalid radio name", "invalid radio connection", the rotor and launch checks).
    virtual void validate() const = 0;
    // The four meta rows, inside the caller's transaction.
    virtual void write(sqlite::Connection& conn) const = 0;
};

}  // namespace kelvorn::equipment
