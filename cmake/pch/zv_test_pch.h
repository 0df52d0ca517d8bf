// The tests' precompiled header: the packages' one plus GoogleTest and
// GoogleMock, which every test source includes.
#pragma once

#include "zv_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
