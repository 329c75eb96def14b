// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor__interface_info(): the static interface description against the
// hand-written expected table, including the fields that the library adds
// behind each public GIO record.
#include "expected_interface.hpp"

#include <interface_records.hpp>

using namespace velmor_test;

namespace
{

// Every record reachable from the interface, so that reference counts can be
// checked on all of them.
struct AllRecords
{
  // Borrowed pointers into the interface description, usable only as long as that description
  // exists.
  std::vector<const GDBusArgInfo *> args;
  std::vector<const GDBusAnnotationInfo *> annotations;
};

// Walks the arguments of methods and signals and the annotations of methods. Methods and signals
// themselves are not gathered, so the tests visit those directly; annotations elsewhere are left
// out because the table check expects none.
AllRecords
collect(const GDBusInterfaceInfo *info)
{
  AllRecords all;
  // Takes a NULL list as well, as list_size then gives 0 and nothing is added.
  auto add_args = [&](GDBusArgInfo *const *args)
  {
    for (size_t j = 0; j < list_size(args); j++)
      all.args.push_back(args[j]);
  };
  for (size_t m = 0; m < list_size(info->methods); m++)
  {
    add_args(info->methods[m]->in_args);
    add_args(info->methods[m]->out_args);
    for (size_t a = 0; a < list_size(info->methods[m]->annotations); a++)
      all.annotations.push_back(info->methods[m]->annotations[a]);
  }
  for (size_t s = 0; s < list_size(info->signals); s++)
    add_args(info->signals[s]->args);
  return all;
}

} // namespace

TEST(InterfaceRecords, MatchTheExpectedTable)
{
  expect_interface_matches_table(velmor__interface_info(), EmptyLists::AreNull);
}

TEST(InterfaceRecords, ExtendedFields)
{
  const GDBusInterfaceInfo *info = velmor__interface_info();
  // The loop below indexes the methods by table row, so a shorter list has to end the test here.
  ASSERT_EQ(list_size(info->methods), kExpectedMethods.size());

  // The cast relies on the public GIO record being the first member of the library's record, so
  // that both share one address.
  EXPECT_STREQ(reinterpret_cast<const velmor::InterfaceRecord *>(info)->hyphen_name, "");
  for (size_t m = 0; m < kExpectedMethods.size(); m++)
  {
    SCOPED_TRACE(kExpectedMethods[m].name);
    const velmor::MethodRecord *method = velmor::method_record(info->methods[m]);
    EXPECT_STREQ(method->signal_name, kExpectedMethods[m].handle_signal);
    EXPECT_FALSE(method->pass_fdlist);
  }
  // The range binds to a member of the returned temporary, which keeps the whole AllRecords alive
  // until the loop ends.
  for (const GDBusArgInfo *arg : collect(info).args)
  {
    SCOPED_TRACE(arg->name);
    EXPECT_FALSE(velmor::arg_record(arg)->use_gvariant);
  }
  ASSERT_EQ(list_size(info->signals), 1u);
  EXPECT_STREQ(velmor::signal_record(info->signals[0])->signal_name, kExpectedSignalObjectName);
}

TEST(InterfaceRecords, AreStaticAndShared)
{
  GDBusInterfaceInfo *info = velmor__interface_info();
  // Two calls must give the same address: the description is one shared object, not a copy for
  // each caller.
  EXPECT_EQ(velmor__interface_info(), info);

  const AllRecords all = collect(info);
  EXPECT_EQ(info->ref_count, -1);
  for (size_t m = 0; m < list_size(info->methods); m++)
    EXPECT_EQ(info->methods[m]->ref_count, -1) << info->methods[m]->name;
  for (const GDBusArgInfo *arg : all.args)
    EXPECT_EQ(arg->ref_count, -1) << arg->name;
  for (const GDBusAnnotationInfo *a : all.annotations)
    EXPECT_EQ(a->ref_count, -1) << a->key;
  ASSERT_EQ(list_size(info->signals), 1u);
  EXPECT_EQ(info->signals[0]->ref_count, -1);

  // GIO leaves a static record (reference count -1) alone.
  EXPECT_EQ(g_dbus_interface_info_ref(info), info);
  // An ordinary record would have counted up here; -1 must stay as it is.
  EXPECT_EQ(info->ref_count, -1);
  // One unref more than the single ref above, so a record that was really counted would lose a
  // reference it never gained.
  g_dbus_interface_info_unref(info);
  g_dbus_interface_info_unref(info);
  EXPECT_EQ(info->ref_count, -1);
  // Reading the record again after the surplus unref shows that its storage and its name are still
  // in place.
  EXPECT_EQ(velmor__interface_info(), info);
  EXPECT_STREQ(info->name, VELMOR_SERVICE_NAME);
}
