/*
 * Tests the runtime class handles: names, bases, derivation, attributes and classes made at run
 * time. A small chain, Parrot over Bird over Animal, serves most tests. Attributes belong to the
 * class and are looked up from the class towards its root, so a value set in one test stays set
 * for later ones.
 */
#include "vora_plugin/core/class_handle.hpp"

#include <gtest/gtest.h>

#include "vora_plugin/core/value.hpp"

namespace vora_plugin {
namespace {

struct Animal : HostObject {
  VORA_CLASS(Animal, "zoo.animals", HostObject)
  static void define_class_attributes(const Class& cls) { cls.set_attr("legs", 4); }
};
struct Bird : Animal {
  VORA_CLASS(Bird, "zoo.birds", Animal)
  static void define_class_attributes(const Class& cls) { cls.set_attr("legs", 2); }
};
// Sets no legs of its own. C++ lookup would find Bird's define_class_attributes here, yet the
// handle must not count its value as Parrot's own.
struct Parrot : Bird {
  VORA_CLASS(Parrot, "zoo.birds", Bird)
};

TEST(ClassHandle, NamesBaseAndDerivation) {
  const Class& parrot = class_of<Parrot>();
  EXPECT_EQ(parrot.name(), "Parrot");
  EXPECT_EQ(parrot.module(), "zoo.birds");
  EXPECT_EQ(*parrot.base(), class_of<Bird>());
  EXPECT_TRUE(parrot.derives_from(parrot));
  EXPECT_TRUE(parrot.derives_from(class_of<Animal>()));
  EXPECT_TRUE(parrot.derives_from(class_of<HostObject>()));
  EXPECT_FALSE(class_of<Animal>().derives_from(parrot));
  EXPECT_FALSE(class_of<HostObject>().base().has_value());
}

TEST(ClassHandle, InstancesReportTheirDynamicClass) {
  Parrot p;
  const Animal& as_animal = p;
  EXPECT_EQ(as_animal.dynamic_class(), class_of<Parrot>());
}

TEST(ClassHandle, AttributesAreReadAlongTheChainOfBases) {
  EXPECT_EQ(class_of<Animal>().get_attr("legs", 0), 4);
  EXPECT_EQ(class_of<Parrot>().get_attr("legs", 0), 2) << "nearest base wins";
  EXPECT_FALSE(class_of<Parrot>().has_own_attr("legs"));
  // Must follow the checks of the inherited value 2, which this own value hides from now on.
  class_of<Parrot>().set_attr("legs", 3);
  EXPECT_EQ(class_of<Parrot>().get_attr("legs", 0), 3);
  EXPECT_EQ(class_of<Bird>().get_attr("legs", 0), 2) << "a subclass's value does not leak up";
  EXPECT_EQ(class_of<Parrot>().find_attr("wings"), nullptr);
}

TEST(ClassHandle, RuntimeClassesAreDistinctEvenWithEqualNames) {
  Class a = Class::make("Same", "m");
  Class b = Class::make("Same", "m", a);
  // Identity decides equality, not the name and module, which are the same for both.
  EXPECT_NE(a, b);
  EXPECT_TRUE(b.derives_from(a));
  EXPECT_EQ(Value(a), Value(a));
  EXPECT_NE(Value(a), Value(b));
}

}  // namespace
}  // namespace vora_plugin
