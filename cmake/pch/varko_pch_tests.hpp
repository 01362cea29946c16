// The precompiled header of the test binaries: that of the libraries plus
// GoogleTest and GoogleMock.
#pragma once

#include "varko_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
