// Object groups, types and instances as a client sees them: the announcements
// after ModuleConnect and while attached, client-only instances requested,
// taken over, orphaned and released, and the identifiers they keep.
#include "object_test_util.h"

#include <nura/common/debugger/objectmodel.h>

#include <memory>

using namespace debuggertest;
using NURA::Common::Network::Message::STREAM_TYPE_FLOAT32;
using NURA::Common::Network::Message::STREAM_TYPE_INT32;

namespace {

constexpr unsigned int Release = Dbg::MessageIDs::ObjectInstanceRelease;

// A type with two declared variables and an instance bound to `hp` and `speed`.
struct Host {
    int hp = 100;
    float speed = 1.5f;
    bool bind(Dbg::ObjectInstance* instance) {
        return instance->registerVariable("hp", &hp) && instance->registerVariable("speed", &speed);
    }
};

Dbg::ObjectType* declareType(Dbg::ObjectGroup* group, const char* name) {
    Dbg::ObjectType* type = group->createObjectType(name);
    if (!type || !type->registerVariableType(STREAM_TYPE_INT32, "hp", false) ||
        !type->registerVariableType(STREAM_TYPE_FLOAT32, "speed", true))
        return nullptr;
    return type;
}

}  // namespace

TEST_F(ObjectModelTest, HostDeclarationsRefuseTakenNamesAndIncompleteInstances) {
    Dbg::ObjectGroup* group = module->createObjectGroup("actors");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(module->createObjectGroup("actors"), nullptr);
    Dbg::ObjectGroup* sub = group->registerSubObjectGroup("npc");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(group->registerSubObjectGroup("npc"), nullptr);
    EXPECT_EQ(sub->getParent(), group);
    EXPECT_EQ(group->getSubGroup("npc"), sub);
    EXPECT_EQ(group->getSubGroup(sub->getID()), sub);
    Dbg::ObjectGroup* found = nullptr;
    ASSERT_TRUE(module->getObjectGroup(found, sub->getID()));
    EXPECT_EQ(found, sub);

    Dbg::ObjectType* type = declareType(group, "orc");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(group->createObjectType("orc"), nullptr);
    EXPECT_FALSE(type->registerVariableType(STREAM_TYPE_INT32, "hp", false));
    // 13 to 15 name no value type; 24 neither.
    EXPECT_FALSE(type->registerVariableType(static_cast<NURA::Common::Network::Message::ItemTag>(13), "x", false));
    EXPECT_FALSE(type->registerVariableType(static_cast<NURA::Common::Network::Message::ItemTag>(24), "y", false));
    unsigned int hpID = 99;
    ASSERT_TRUE(type->getVarID(hpID, "hp"));
    EXPECT_TRUE(type->existsVariable(hpID));

    Dbg::ObjectInstance* a = type->createObjectInstance("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(type->createObjectInstance("a"), a);  // the existing one
    int hp = 0;
    EXPECT_FALSE(a->registerVariable("hp", nullptr));
    EXPECT_FALSE(a->registerVariable("mana", &hp));
    ASSERT_TRUE(a->registerVariable("hp", &hp));
    a->attach();
    EXPECT_FALSE(a->isAttached());  // one variable missing
    EXPECT_TRUE(a->unregisterVariable(hpID));
    EXPECT_FALSE(a->unregisterVariable(hpID));

    const unsigned int typeID = type->getID();
    ASSERT_TRUE(group->destroyObjectType(typeID));
    EXPECT_FALSE(group->destroyObjectType(typeID));
    Dbg::ObjectType* gone = nullptr;
    EXPECT_FALSE(module->getObjectType(gone, typeID));
}

TEST_F(ObjectModelTest, AttachingClientHearsTheTreeInOrderThenEveryAddition) {
    Dbg::ObjectGroup* actors = module->createObjectGroup("actors");
    Dbg::ObjectGroup* npc = actors->registerSubObjectGroup("npc");
    Dbg::ObjectGroup* items = module->createObjectGroup("items");
    Dbg::ObjectType* orc = declareType(actors, "orc");
    Dbg::ObjectType* hidden = declareType(npc, "hidden");  // never attached
    ASSERT_TRUE(orc && hidden && items);
    Host h1, h2, h3, h4;
    Dbg::ObjectInstance* first = orc->createObjectInstance("first");
    Dbg::ObjectInstance* second = orc->createObjectInstance("second");
    Dbg::ObjectInstance* partial = orc->createObjectInstance("partial");
    Dbg::ObjectInstance* unseen = hidden->createObjectInstance("unseen");
    ASSERT_TRUE(h1.bind(first) && h2.bind(second) && h3.bind(unseen));
    ASSERT_TRUE(partial->registerVariable("hp", &h4.hp));
    first->attach();
    second->attach();
    partial->attach();
    unseen->attach();
    orc->attach();
    module->attach();

    WireClient client;
    ASSERT_TRUE(attachClient(client));
    GroupAnnounce g;
    InstanceAnnounce i;
    ASSERT_TRUE(readGroupAnnounce(client, g));
    EXPECT_EQ(g.name, "actors");
    EXPECT_EQ(g.groupID, actors->getID());
    EXPECT_EQ(g.parentID, 0xFFFFFFFFu);
    ASSERT_TRUE(readInstanceAnnounce(client, i));
    EXPECT_EQ(i.name, "first");
    EXPECT_EQ(i.typeID, orc->getID());
    EXPECT_EQ(i.instanceID, first->getID());
    EXPECT_FALSE(i.clientOnly);
    ASSERT_TRUE(readInstanceAnnounce(client, i));
    EXPECT_EQ(i.name, "second");
    ASSERT_TRUE(readGroupAnnounce(client, g));
    EXPECT_EQ(g.name, "npc");
    EXPECT_EQ(g.parentID, actors->getID());
    ASSERT_TRUE(readGroupAnnounce(client, g));
    EXPECT_EQ(g.name, "items");

    // While attached: a new sub-group, the completed instance, a new instance.
    ASSERT_NE(items->registerSubObjectGroup("potions"), nullptr);
    ASSERT_TRUE(readGroupAnnounce(client, g));
    EXPECT_EQ(g.name, "potions");
    EXPECT_EQ(g.parentID, items->getID());
    ASSERT_TRUE(partial->registerVariable("speed", &h4.speed));
    partial->attach();
    ASSERT_TRUE(readInstanceAnnounce(client, i));
    EXPECT_EQ(i.name, "partial");
    // The hidden type's instances appear when the type is attached.
    hidden->attach();
    ASSERT_TRUE(readInstanceAnnounce(client, i));
    EXPECT_EQ(i.name, "unseen");
    EXPECT_EQ(i.typeID, hidden->getID());

    // Destroying the attached type tells the client.
    ASSERT_TRUE(npc->destroyObjectType(hidden->getID()));
    Notice n;
    std::unique_ptr<nuratest::PayloadReader> r;
    ASSERT_TRUE(receiveNotice(client, n, r));
    EXPECT_EQ(n.id, static_cast<unsigned int>(Dbg::MessageIDs::ObjectTypeRemoved));
    EXPECT_EQ(n.moduleID, module->getModuleID());
    unsigned int typeID = 0;
    ASSERT_TRUE(r->reader().read(typeID));
    EXPECT_EQ(typeID, 1u);
    Bytes none;
    EXPECT_EQ(client.receiveFrame(none, 50), WireClient::Receive::Timeout);
}

TEST_F(ObjectModelTest, RequestedInstanceTakenOverByTheHostKeepsItsIdentifier) {
    Dbg::ObjectType* orc = declareType(module->createObjectGroup("actors"), "orc");
    orc->attach();
    module->attach();
    WireClient client;
    ASSERT_TRUE(attachClient(client));
    GroupAnnounce g;
    ASSERT_TRUE(readGroupAnnounce(client, g));

    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "boss")));
    InstanceAnnounce i;
    ASSERT_TRUE(readInstanceAnnounce(client, i));
    EXPECT_EQ(i.name, "boss");
    EXPECT_TRUE(i.clientOnly);
    // A second request of the same name only counts (and logs).
    nuratest::LogRecorder log;
    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "boss")));
    ASSERT_TRUE(eventually([&] {
        return log.contains("Tried to create 'clientOnly' ObjectInstance second time: boss within ObjectType orc");
    }));
    bool sourced = false;
    for (const std::string& entry : log.entries())
        sourced |=
            entry.find("ObjectType::createObjectInstanceInternal|common/debugger/model/objecttype") != std::string::npos;
    EXPECT_TRUE(sourced);

    Dbg::ObjectInstance* boss = orc->createObjectInstance("boss");
    ASSERT_NE(boss, nullptr);
    EXPECT_EQ(boss->getID(), i.instanceID);
    EXPECT_TRUE(boss->isClientOnly());
    Host h;
    ASSERT_TRUE(h.bind(boss));
    boss->attach();
    unsigned int id = 0;
    bool clientOnly = true;
    ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceOwnerChanged, id, &clientOnly));
    EXPECT_EQ(id, i.instanceID);
    EXPECT_FALSE(clientOnly);
    EXPECT_FALSE(boss->isClientOnly());
    EXPECT_TRUE(boss->isAttached());

    // A release of a host-owned instance deletes nothing and says nothing.
    ASSERT_TRUE(client.sendFrame(ids(Release, module->getModuleID(), id)));
    Bytes none;
    EXPECT_EQ(client.receiveFrame(none, 50), WireClient::Receive::Timeout);
    Dbg::ObjectInstance* still = nullptr;
    EXPECT_TRUE(module->getObjectInstance(still, id));
}

// Instances a client requested of a type the host has not attached yet, then taken
// over by the host: one attached (the client hears of the change of owner, not of a
// second instance under the same identifier), one given up before it was attached
// (the client keeps it, but nothing that reaches into the host's memory, which the
// host frees).
TEST_F(ObjectModelTest, RequestedInstancesTakenOverAreAnnouncedOnceAndKeepNoHostMemoryOnceGivenUp) {
    Dbg::ObjectType* orc = declareType(module->createObjectGroup("actors"), "orc");
    module->attach();
    WireClient client;
    ASSERT_TRUE(attachClient(client));
    GroupAnnounce g;
    InstanceAnnounce boss, pawn;
    ASSERT_TRUE(readGroupAnnounce(client, g));
    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "boss")));
    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "pawn")));
    ASSERT_TRUE(readInstanceAnnounce(client, boss) && readInstanceAnnounce(client, pawn));
    orc->attach();

    Host h;
    Dbg::ObjectInstance* bossInstance = orc->createObjectInstance("boss");
    ASSERT_TRUE(bossInstance && h.bind(bossInstance));
    bossInstance->attach();
    unsigned int id = 0;
    bool clientOnly = true;
    ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceOwnerChanged, id, &clientOnly));
    EXPECT_EQ(id, boss.instanceID);
    EXPECT_FALSE(clientOnly);

    auto freed = std::make_unique<Host>();
    Dbg::ObjectInstance* pawnInstance = orc->createObjectInstance("pawn");
    ASSERT_TRUE(pawnInstance && freed->bind(pawnInstance));
    ASSERT_TRUE(orc->destroyObjectInstance(pawn.instanceID));
    freed.reset();
    EXPECT_EQ(pawnInstance->getVariableCount(), 0u);
    ASSERT_TRUE(client.sendFrame(getVariable(module->getModuleID(), pawn.instanceID, 0)));
    VariableAnswer answer;
    ASSERT_TRUE(readVariableAnswer(client, answer));
    EXPECT_EQ(answer.code, wireCode(Dbg::AnswerCode::UnknownVariable));
    // The client's release ends it, with the notice a requested instance gets.
    ASSERT_TRUE(client.sendFrame(ids(Release, module->getModuleID(), pawn.instanceID)));
    ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceReleased, id));
    EXPECT_EQ(id, pawn.instanceID);
    EXPECT_EQ(orc->getInstanceCount(), 1u);
}

TEST_F(ObjectModelTest, DestroyedInstanceStaysForTheClientUntilReleasedAndItsIdentifierIsReused) {
    Dbg::ObjectType* orc = declareType(module->createObjectGroup("actors"), "orc");
    orc->attach();
    module->attach();
    Host h1, h2;
    Dbg::ObjectInstance* a = orc->createObjectInstance("a");
    Dbg::ObjectInstance* b = orc->createObjectInstance("b");
    ASSERT_TRUE(h1.bind(a) && h2.bind(b));
    a->attach();
    b->attach();
    const unsigned int idA = a->getID(), idB = b->getID();

    WireClient client;
    ASSERT_TRUE(attachClient(client));
    GroupAnnounce g;
    InstanceAnnounce i;
    ASSERT_TRUE(readGroupAnnounce(client, g) && readInstanceAnnounce(client, i) && readInstanceAnnounce(client, i));

    ASSERT_TRUE(orc->destroyObjectInstance(idA));
    unsigned int id = 0;
    bool clientOnly = false;
    ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceOwnerChanged, id, &clientOnly));
    EXPECT_EQ(id, idA);
    EXPECT_TRUE(clientOnly);
    Dbg::ObjectInstance* orphan = nullptr;
    ASSERT_TRUE(module->getObjectInstance(orphan, idA));
    EXPECT_TRUE(orphan->isClientOnly());
    EXPECT_FALSE(orphan->isAttached());
    EXPECT_EQ(orphan->getVariableCount(), 0u);
    // Its variables are gone: a read is refused as a variable the instance does not have.
    ASSERT_TRUE(client.sendFrame(getVariable(module->getModuleID(), idA, 0)));
    VariableAnswer gone;
    ASSERT_TRUE(readVariableAnswer(client, gone));
    EXPECT_EQ(gone.code, wireCode(Dbg::AnswerCode::UnknownVariable));
    Bytes none;

    // Host destroys b too, then the client releases a, then b.
    ASSERT_TRUE(orc->destroyObjectInstance(idB));
    ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceOwnerChanged, id, &clientOnly));
    ASSERT_TRUE(client.sendFrame(ids(Release, module->getModuleID(), idA)));
    ASSERT_TRUE(client.sendFrame(ids(Release, module->getModuleID(), idB)));
    // Orphans were neither attached nor requested: they go without a word.
    ASSERT_TRUE(eventually([&] { return orc->getInstanceCount() == 0; }));
    EXPECT_EQ(client.receiveFrame(none, 50), WireClient::Receive::Timeout);

    // The most recently freed identifier comes back first.
    Dbg::ObjectInstance* c = orc->createObjectInstance("c");
    Dbg::ObjectInstance* d = orc->createObjectInstance("d");
    EXPECT_EQ(c->getID(), idB);
    EXPECT_EQ(d->getID(), idA);
}

TEST_F(ObjectModelTest, ClientDepartureDeletesItsInstancesButNeverOneTheHostHolds) {
    Dbg::ObjectType* orc = declareType(module->createObjectGroup("actors"), "orc");
    orc->attach();
    module->attach();
    Host h;
    Dbg::ObjectInstance* kept = orc->createObjectInstance("kept");
    ASSERT_TRUE(h.bind(kept));
    kept->attach();

    WireClient client;
    ASSERT_TRUE(attachClient(client));
    GroupAnnounce g;
    InstanceAnnounce i;
    ASSERT_TRUE(readGroupAnnounce(client, g) && readInstanceAnnounce(client, i));
    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "wish")));
    ASSERT_TRUE(client.sendFrame(instanceRequest(module->getModuleID(), orc->getID(), "claimed")));
    ASSERT_TRUE(readInstanceAnnounce(client, i) && readInstanceAnnounce(client, i));
    const unsigned int claimedID = i.instanceID;
    // The host takes "claimed" but has not attached it when the client goes.
    Dbg::ObjectInstance* claimed = orc->createObjectInstance("claimed");
    ASSERT_EQ(claimed->getID(), claimedID);
    ASSERT_TRUE(orc->destroyObjectInstance(kept->getID()));  // orphaned for the client

    client.close();
    ASSERT_TRUE(eventually([&] { return !module->hasClient(); }));
    // "wish" and the orphan went with the client; the host's instance stays and
    // becomes the host's when it is attached.
    EXPECT_EQ(orc->getInstanceCount(), 1u);
    EXPECT_EQ(orc->getInstance(claimedID), claimed);
    EXPECT_EQ(claimed->getClient(), nullptr);  // nothing points at the departed client
    EXPECT_FALSE(claimed->isClientOnly());

    // A later client hears of the host's instance as of any other once it is attached.
    WireClient next;
    ASSERT_TRUE(attachClient(next, "pc2", "dev2"));
    ASSERT_TRUE(readGroupAnnounce(next, g));
    Host h2;
    ASSERT_TRUE(h2.bind(claimed));
    claimed->attach();
    EXPECT_TRUE(claimed->isAttached());
    ASSERT_TRUE(readInstanceAnnounce(next, i));
    EXPECT_EQ(i.instanceID, claimedID);
    EXPECT_EQ(i.name, "claimed");
    EXPECT_FALSE(i.clientOnly);
}

TEST_F(ObjectModelTest, RequestsFromAnotherClientOrForUnknownElementsChangeNothing) {
    Dbg::ObjectType* orc = declareType(module->createObjectGroup("actors"), "orc");
    orc->attach();
    module->attach();
    WireClient owner, other;
    ASSERT_TRUE(attachClient(owner));
    ASSERT_TRUE(connect(other) && identify(other, "pc2", "eve"));
    GroupAnnounce g;
    ASSERT_TRUE(readGroupAnnounce(owner, g));

    const unsigned int m = module->getModuleID();
    ASSERT_TRUE(other.sendFrame(instanceRequest(m, orc->getID(), "x")));                 // not its module
    ASSERT_TRUE(owner.sendFrame(instanceRequest(m + 7, orc->getID(), "x")));             // no such module
    ASSERT_TRUE(owner.sendFrame(instanceRequest(m, 42, "x")));                           // no such type
    ASSERT_TRUE(owner.sendFrame(ids(Release, m, 42)));                                   // no such instance
    ASSERT_TRUE(owner.sendFrame(ids(Dbg::MessageIDs::ObjectTypeAck, m, orc->getID())));  // acknowledged already
    ASSERT_TRUE(owner.sendFrame(ids(Dbg::MessageIDs::ObjectTypeAck, m, 42)));
    // A request that is served proves that the server went past the others.
    ASSERT_TRUE(owner.sendFrame(instanceRequest(m, orc->getID(), "y")));
    InstanceAnnounce i;
    ASSERT_TRUE(readInstanceAnnounce(owner, i));
    EXPECT_EQ(i.name, "y");
    EXPECT_EQ(orc->getInstanceCount(), 1u);
    EXPECT_TRUE(orc->isAcknowledged());
    Bytes none;
    EXPECT_EQ(other.receiveFrame(none, 50), WireClient::Receive::Timeout);
}
