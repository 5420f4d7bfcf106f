#pragma once
// The foundation every other module builds on. Prefer including the one header
// a file needs; this one is for code that uses most of them.
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
