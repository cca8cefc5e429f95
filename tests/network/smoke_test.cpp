/*
 * Only checks that the network headers and the test support headers compile together.
 */
#include <nura/common/network/framereader.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/network/network.h>
#include <nura/common/network/reactor.h>

#include "support/library_fixture.h"
#include "support/wire_client.h"

TEST(NetworkHeaders, Compile) { SUCCEED(); }
