#pragma once
// The whole reflection layer: datatypes, their registry and the process-wide
// manager, string conversions, serialization, function declarations, argument
// lists and the function registrar.
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/datatypeserializer.h>
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/reflection/stringconversion.h>
