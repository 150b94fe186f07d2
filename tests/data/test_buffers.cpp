/*
 * Tests the buffer classes from the two data headers. Each test builds small buffers, runs one
 * group of operations and compares the results with hand-worked values or reference loops. Many
 * tests make a second object with CreateEx on the same storage. Comparing Read pointers then shows
 * whether an operation wrote in place or first made a private copy, and checking that second
 * object's items shows that a write never leaks into another owner. The helpers at the top turn
 * buffers into std::vector so that whole contents can be compared in one EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"
#include "temp_dir_support.h"

using namespace kv;

namespace {

// Runs f and returns the message of the std::exception it throws, so a test can pin the exact
// text. Returns an empty string when f does not throw.
template <class F>
std::string BufferMessageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Copies GetSize items starting at Read into a vector. Each later read of the buffer is then a
// value comparison rather than pointer work.
std::vector<uint8_t> Bytes(TSLBlockBuffer& b) { return std::vector<uint8_t>(b.Read(), b.Read() + b.GetSize()); }
std::vector<double> Items(ISLRealBuffer& b) { return std::vector<double>(b.Read(), b.Read() + b.GetSize()); }
std::vector<int32_t> Items(ISLIntegerBuffer& b) { return std::vector<int32_t>(b.Read(), b.Read() + b.GetSize()); }

// Builds a buffer of the vector's items through CreateData. The vector is a by-value parameter, so
// a braced list can be passed straight in.
TRef<TSLRealBuffer> Real(std::vector<double> v) { return TSLRealBuffer::CreateData(v.data(), static_cast<uint32_t>(v.size())); }
TRef<TSLIntegerBuffer> Int(std::vector<int32_t> v) { return TSLIntegerBuffer::CreateData(v.data(), static_cast<uint32_t>(v.size())); }
TRef<TSLBlockBuffer> Block(std::vector<uint8_t> v) { return TSLBlockBuffer::CreateData(v.data(), static_cast<uint32_t>(v.size())); }

// ---------------------------------------------------------------- data objects
struct TTag : TSLData {
  int Value = 0;
  // Returns a new TTag with Value copied. The new object is handed back as an ISLData reference,
  // which is what MakeCopy of a buffer calls on each custom entry.
  TRef<ISLData> MakeCopy() override {
    auto* t = new TTag();
    t->Value = Value;
    return TRef<ISLData>(static_cast<ISLData*>(t));
  }
};

TEST(DataObject, CustomEntriesAreCopiedDeeply) {
  auto a = TSLRealBuffer::CreateSize(2);
  auto tag = TRef<TTag>(new TTag());
  tag->Value = 7;
  a->AddCustom(TRef<ISLData>(tag));
  // Adding one reference twice keeps both positions pointing at the same object.
  a->AddCustom(TRef<ISLData>(tag));  // same entry twice: two positions, one object
  EXPECT_EQ(a->GetCustom(0).get(), a->GetCustom(1).get());
  // The copy must hold new TTag objects (NE against tag) that carry Value 7. Adding a third entry
  // to a afterwards leaves b at 2, so the copy's entry list is its own.
  TRef<ISLData> b = a->MakeCopy();
  ASSERT_EQ(b->GetCustomCount(), 2);
  EXPECT_NE(b->GetCustom(0).get(), tag.get());
  EXPECT_EQ(dynamic_cast<TTag*>(b->GetCustom(0)->GetInstance())->Value, 7);
  a->AddCustom(TRef<ISLData>(new TTag()));
  EXPECT_EQ(b->GetCustomCount(), 2);
  // Assigning from itself must not clear the list before reading it. Assigning from null empties
  // it, after which index 0 raises EListError.
  a->AssignData(a.get());  // from itself: keeps its entries
  EXPECT_EQ(a->GetCustomCount(), 3);
  a->AssignData(static_cast<ISLData*>(nullptr));
  EXPECT_EQ(a->GetCustomCount(), 0);
  EXPECT_THROW(a->GetCustom(0), EListError);
}

// ---------------------------------------------------------------- block buffer
TEST(BlockBuffer, SaturatingArithmeticOverTheShorterLength) {
  // Each case applies op to a and b item by item over the shorter length. Results clamp to 0..255.
  // Worked: 200+100 gives 255 and 100+100 gives 200, while b's third item 7 has no partner and is
  // ignored; 5-9 clamps to 0; 16*16=256 clamps to 255; 7/2 and 9/3 truncate to 3; 7/0 gives 255
  // and 0/0 gives 0.
  struct Case { const char* op; std::vector<uint8_t> a, b, expect; };
  const Case cases[] = {
      {"add", {200, 100}, {100, 100, 7}, {255, 200}},
      {"sub", {5}, {9}, {0}},
      {"mul", {16}, {16}, {255}},
      {"div", {7, 9}, {2, 3}, {3, 3}},
      {"div", {7, 0}, {0, 0}, {255, 0}},
  };
  for (const auto& c : cases) {
    auto a = Block(c.a);
    // b is wrapped as the interface type because the arithmetic methods take that type.
    auto b = TRef<ISLBlockBuffer>(Block(c.b));
    std::string op = c.op;
    if (op == "add") a->Add(b);
    if (op == "sub") a->Subtract(b);
    if (op == "mul") a->Multiply(b);
    if (op == "div") a->Divide(b);
    EXPECT_EQ(Bytes(*a), c.expect) << op;
  }
}

TEST(BlockBuffer, AppendAndRemove) {
  auto a = Block({1, 2});
  a->Append(TRef<ISLDataBuffer>(Block({3, 4, 5})));
  EXPECT_EQ(Bytes(*a), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // shared is a second object on a's storage. Appending an empty buffer must not copy that
  // storage, so both Read pointers stay equal.
  auto shared = TSLBlockBuffer::CreateEx(*a);
  a->Append(TRef<ISLDataBuffer>(TSLBlockBuffer::Create()));
  EXPECT_EQ(a->Read(), shared->Read());
  // Appending a buffer to itself must read the old five bytes before growing, which gives ten.
  // shared still sees the first five, so the growth went into new storage.
  a->Append(TRef<ISLDataBuffer>(a));  // itself
  EXPECT_EQ(Bytes(*a), (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Bytes(*shared), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  struct Case { int index, length; std::vector<uint8_t> expect; };
  // Each case is {index, length, expected}. Worked: {1,2} removes items 1 and 2 of {1,2,3,4},
  // leaving {1,4}. {0,0} removes nothing, and {3,1} removes the last item. other checks that
  // Remove leaves the shared copy untouched.
  const Case cases[] = {{1, 2, {1, 4}}, {0, 4, {}}, {0, 0, {1, 2, 3, 4}}, {3, 1, {1, 2, 3}}};
  for (const auto& c : cases) {
    auto r = Block({1, 2, 3, 4});
    auto other = TSLBlockBuffer::CreateEx(*r);
    r->Remove(c.index, c.length);
    EXPECT_EQ(Bytes(*r), c.expect) << c.index << "," << c.length;
    EXPECT_EQ(Bytes(*other), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
  auto r = Block({1, 2, 3, 4});
  // A negative index, a range past the end (2+3 > 4) or a negative length each raise
  // EAssertionFailed, and the contents stay as they were.
  EXPECT_THROW(r->Remove(-1, 1), EAssertionFailed);
  EXPECT_THROW(r->Remove(2, 3), EAssertionFailed);
  EXPECT_THROW(r->Remove(2, -1), EAssertionFailed);
  EXPECT_EQ(Bytes(*r), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BlockBuffer, ItemsComparisonAndUniversalView) {
  auto a = Block({9, 8});
  EXPECT_EQ(BufferMessageOf([&] { a->GetItem(2); }), "Index out of range = 2");
  // -1 is reported as an unsigned 32-bit value: 2^32-1 = 4294967295.
  EXPECT_EQ(BufferMessageOf([&] { a->SetItem(-1, 0); }), "Index out of range = 4294967295");
  // An empty buffer counts as equal to any value, since it has no item to differ.
  EXPECT_TRUE(TSLBlockBuffer::Create()->IsEqualToValue(3));
  const double v[2] = {1.5, -2.0};
  auto real = TSLRealBuffer::CreateData(v, 2);
  // The byte view of a two-item real buffer holds 16 bytes with the same bit pattern. It has its
  // own storage, as the NE on the pointers shows.
  auto bytes = TSLBlockBuffer::CreateUniversal(TRef<ISLData>(real));
  EXPECT_EQ(bytes->GetSize(), 16u);
  EXPECT_EQ(std::memcmp(bytes->Read(), v, 16), 0);
  EXPECT_NE(static_cast<void*>(bytes->Read()), static_cast<void*>(real->Read()));
  // IsEqual needs the same class as well as the same bytes: the real buffer fails, while a block
  // of the same 16 bytes passes and one of 15 bytes fails.
  EXPECT_FALSE(bytes->IsEqual(TRef<ISLDataBuffer>(real)));
  EXPECT_TRUE(bytes->IsEqual(TRef<ISLDataBuffer>(TSLBlockBuffer::CreateData(v, 16))));
  EXPECT_TRUE(TSLBlockBuffer::Create()->IsEqual(TRef<ISLDataBuffer>(TSLBlockBuffer::Create())));
  EXPECT_FALSE(bytes->IsEqual(TRef<ISLDataBuffer>(TSLBlockBuffer::CreateData(v, 15))));
}

TEST(BlockBuffer, AccessObjectModes) {
  auto a = Block({1, 2, 3});
  auto b = TSLBlockBuffer::CreateEx(*a);
  // An empty access-mode set is treated as read. Like Read mode, it hands out the shared storage
  // without copying.
  EXPECT_EQ(a->Data({})->ItemPointer(), b->Read());  // empty set reads
  EXPECT_EQ(a->ByteData({TBufferAccessMode::Read})->BytePointer(), b->Read());
  // A ReadWrite access makes a private copy first, so its pointer differs from b's while the
  // contents (p[2] == 3) are kept.
  auto m = a->Data(TBufferAccessModes::ReadWrite());
  EXPECT_EQ(m->GetSize(), 3u);
  uint8_t* p = m->ItemPointer();
  EXPECT_NE(p, b->Read());
  EXPECT_EQ(p[2], 3);
}

TEST(BlockBuffer, FileRoundTrip) {
  const kvtest::TTempDir dir;
  const std::string path = dir.File("block.bin");
  auto a = Block({1, 2, 3, 4});
  a->SaveToFile(path);
  auto b = TSLBlockBuffer::CreateSize(3);
  // LoadFromFile reads exactly GetSize bytes. A 5-byte buffer over the 4-byte file raises
  // std::runtime_error, and so does a missing file. Saving and loading an empty buffer must not
  // throw.
  b->LoadFromFile(path);  // keeps its size: reads 3 bytes
  EXPECT_EQ(Bytes(*b), (std::vector<uint8_t>{1, 2, 3}));
  auto c = TSLBlockBuffer::CreateSize(5);
  EXPECT_THROW(c->LoadFromFile(path), std::runtime_error);
  TSLBlockBuffer::Create()->SaveToFile(path);
  TSLBlockBuffer::Create()->LoadFromFile(path);
  EXPECT_THROW(a->LoadFromFile(path + ".missing"), std::runtime_error);
}

// ---------------------------------------------------------------- real buffer
TEST(RealBuffer, ArithmeticAgainstReferenceLoops) {
  // A fixed seed makes the random inputs repeat from run to run. x (37 items) is longer than y
  // (29), so the tail of x checks that items past the shorter length are left alone.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(-10, 10);
  std::vector<double> x(37), y(29);
  for (auto& v : x) v = d(rng);
  for (auto& v : y) v = d(rng) + 20;  // no zero divisors
  struct Case { const char* name; double (*op)(double, double); };
  const Case cases[] = {{"add", [](double a, double b) { return a + b; }},
                        {"sub", [](double a, double b) { return a - b; }},
                        {"mul", [](double a, double b) { return a * b; }},
                        {"div", [](double a, double b) { return a / b; }}};
  for (const auto& c : cases) {
    auto a = Real(x);
    auto b = TRef<ISLRealBuffer>(Real(y));
    std::string n = c.name;
    if (n == "add") a->Add(b);
    if (n == "sub") a->Subtract(b);
    if (n == "mul") a->Multiply(b);
    if (n == "div") a->Divide(b);
    for (size_t i = 0; i < x.size(); ++i) {
      // Items with a partner in y get op(x,y), and the rest must still equal x. The tolerance
      // grows with the size of the expected value.
      const double expect = i < y.size() ? c.op(x[i], y[i]) : x[i];
      EXPECT_NEAR(a->GetItem(static_cast<int>(i)), expect, 1e-12 * (1 + std::fabs(expect))) << n << i;
    }
  }
  // Reference sums are kept in long double so that the rounding of the reference stays well below
  // the tolerances. The dot product covers only y's 29 items.
  long double dot = 0, sum = 0;
  for (size_t i = 0; i < y.size(); ++i) dot += static_cast<long double>(x[i]) * y[i];
  for (double v : x) sum += v;
  const long double mean = sum / x.size();
  long double ss = 0;
  for (double v : x) ss += (v - mean) * (v - mean);
  EXPECT_NEAR(Real(x)->Dot(TRef<ISLRealBuffer>(Real(y))), static_cast<double>(dot), 1e-9);
  EXPECT_NEAR(Real(x)->Mean(), static_cast<double>(mean), 1e-12);
  // The expected standard deviation divides by n-1, so StdDev is the sample form.
  EXPECT_NEAR(Real(x)->StdDev(), std::sqrt(static_cast<double>(ss / (x.size() - 1))), 1e-12);
  // A dot product with an empty buffer is 0.
  EXPECT_EQ(TSLRealBuffer::Create()->Dot(TRef<ISLRealBuffer>(Real(y))), 0.0);
}

TEST(RealBuffer, CopyRangeBetweenBuffersAndItsLimits) {
  auto src = Real({1, 2, 3, 4});
  auto dst = Real({0, 0, 0});
  auto keep = TSLRealBuffer::CreateEx(*dst);
  // Copies two items from source index 1 to destination index 1, giving {0,2,3}. keep shares dst's
  // old storage and must still read zeros.
  src->CopySamplesTo(1, TRef<ISLDataBuffer>(dst), 1, 2);
  EXPECT_EQ(Items(*dst), (std::vector<double>{0, 2, 3}));
  EXPECT_EQ(Items(*keep), (std::vector<double>{0, 0, 0}));
  src->CopyRange(0, TRef<ISLDataBuffer>(dst), 0, 0);  // nothing
  // Each of these ranges is out of bounds: source 3+2 > 4, destination 2+2 > 3, a negative start.
  // Each raises ERangeError. A null destination raises EAssertionFailed instead.
  EXPECT_THROW(src->CopyRange(3, TRef<ISLDataBuffer>(dst), 0, 2), ERangeError);
  EXPECT_THROW(src->CopyRange(0, TRef<ISLDataBuffer>(dst), 2, 2), ERangeError);
  EXPECT_THROW(src->CopyRange(-1, TRef<ISLDataBuffer>(dst), 0, 1), ERangeError);
  EXPECT_THROW(src->CopyRange(0, TRef<ISLDataBuffer>(), 0, 1), EAssertionFailed);
  auto bytes = TSLBlockBuffer::CreateValue(4, 0);  // another class: counted in bytes
  // Between different classes the offsets and count are in bytes: offset 8 is the first byte of
  // the second double of src.
  src->CopyRange(8, TRef<ISLDataBuffer>(bytes), 0, 4);
  EXPECT_EQ(std::memcmp(bytes->Read(), src->ByteRead() + 8, 4), 0);
  auto list = TSLRealBufferList::CreateData({TRef<ISLRealBuffer>(Real({1, 2, 3})), TRef<ISLRealBuffer>(Real({4}))});
  // Two rows, the longest of length 3, flatten to 2*3 = 6 items.
  auto flat = TSLRealBuffer::CreateBufferArray(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(list.get())));
  EXPECT_EQ(flat->GetSize(), 6u);
}

// The rows of an array, one after the other, each padded with zeros to the
// longest row.
TEST(RealBuffer, BufferArrayFlattensTheRowsPaddedWithZeros) {
  // Memory just freed with other contents, likely to be handed out again.
  { auto junk = TSLRealBuffer::CreateValue(-123.0, 9); }
  // Rows of 2, 3 and 1 items are padded to 3 each, giving 9 items in row order.
  auto list = TSLRealBufferList::CreateData(
      {TRef<ISLRealBuffer>(Real({1, 2})), TRef<ISLRealBuffer>(Real({3, 4, 5})), TRef<ISLRealBuffer>(Real({6}))});
  auto flat = TSLRealBuffer::CreateBufferArray(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(list.get())));
  EXPECT_EQ(Items(*flat), (std::vector<double>{1, 2, 0, 3, 4, 5, 6, 0, 0}));
  const double m[6] = {1, 2, 3, 4, 5, 6};
  // A 2x3 matrix flattens to its six items in row order with nothing added.
  auto matrix = TSLRealMatrixBuffer::CreateData(m, 2, 3);
  auto rows = TSLRealBuffer::CreateBufferArray(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(matrix.get())));
  EXPECT_EQ(Items(*rows), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(TSLRealBuffer::CreateBufferArray(
                TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(TSLRealBufferList::Create().get())))
                ->GetSize(),
            0u);
}

// A buffer divided by itself: every item 1, a zero item repaired to 0 as
// for 0 / 0 between two buffers.
TEST(RealBuffer, DivideByItselfRepairsLikeTwoBuffers) {
  // Items 2 and -3 become 1, and each 0/0 becomes 0. The reads must come from the old values even
  // though source and destination are one object.
  auto x = Real({0, 2, -3, 0});
  x->Divide(TRef<ISLRealBuffer>(x));
  EXPECT_EQ(Items(*x), (std::vector<double>{0, 1, 1, 0}));
  auto y = Real({0, 5});
  // y and shared are different objects over one block. Dividing y unshares it first, so shared
  // keeps {0,5}.
  auto shared = TSLRealBuffer::CreateEx(*y);  // same block, another object
  y->Divide(TRef<ISLRealBuffer>(shared));
  EXPECT_EQ(Items(*y), (std::vector<double>{0, 1}));
  EXPECT_EQ(Items(*shared), (std::vector<double>{0, 5}));
}

// Overlapping ranges of one buffer are copied as from the unchanged source,
// in either direction, for every item width.
TEST(DataBuffer, CopyRangeWithinOneBufferActsOnTheUnchangedSource) {
  // Each case is {From, To, Count}. Forward, backward and by-one overlaps are all covered, plus a
  // copy onto the same place. The expected vector is filled from an unchanged original, so the
  // buffers must act like memmove.
  struct Case { int32_t From, To, Count; } cases[] = {{0, 2, 5}, {2, 0, 5}, {0, 1, 6}, {1, 0, 6}, {3, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " -> " + std::to_string(c.To) + " x" + std::to_string(c.Count));
    std::vector<double> expected = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> original = expected;
    for (int32_t i = 0; i < c.Count; ++i) expected[c.To + i] = original[c.From + i];
    auto r = Real(original);
    r->CopyRange(c.From, TRef<ISLDataBuffer>(r), c.To, c.Count);
    EXPECT_EQ(Items(*r), expected);
    // The same case is rerun on integer and byte buffers, so that every item width is checked
    // against the same expected values.
    std::vector<int32_t> ints(original.begin(), original.end()), want(expected.begin(), expected.end());
    auto n = Int(ints);
    n->CopyRange(c.From, TRef<ISLDataBuffer>(n), c.To, c.Count);
    EXPECT_EQ(Items(*n), want);
    std::vector<uint8_t> bytes(original.begin(), original.end()), wantBytes(expected.begin(), expected.end());
    auto b = Block(bytes);
    b->CopyRange(c.From, TRef<ISLDataBuffer>(b), c.To, c.Count);
    EXPECT_EQ(Bytes(*b), wantBytes);
  }
}

TEST(RealBuffer, DivideRepairsZeroDivisors) {
  auto a = Real({2, -2, 0, 4});
  // Zero divisors give finite results here, not infinities. The test pins the exact values: 1e15,
  // -1e14 and 0 for 0/0, and the last item divides normally as 4/2 = 2.
  a->Divide(TRef<ISLRealBuffer>(Real({0, 0, 0, 2})));
  EXPECT_EQ(Items(*a), (std::vector<double>{1e15, -1e14, 0.0, 2.0}));
  auto b = Real({3});
  // Dividing by the constant 0 leaves the buffer unchanged and does not throw.
  b->DivideValue(0);  // silently nothing
  EXPECT_EQ(b->GetItem(0), 3.0);
}

TEST(RealBuffer, IdentityConstantsDoNotUnshare) {
  auto a = Real({1, 2, 3, 4, 5});
  auto b = TSLRealBuffer::CreateEx(*a);
  // Adding 0, subtracting 0, multiplying by 1 and dividing by 1 change nothing, so none of them
  // may copy the shared block. The first real change (AddValue(1)) does unshare.
  a->AddValue(0);
  a->SubtractValue(0);
  a->MultiplyValue(1);
  a->DivideValue(1);
  EXPECT_EQ(a->Read(), b->Read());
  a->AddValue(1);
  EXPECT_NE(a->Read(), b->Read());
  EXPECT_EQ(Items(*a), (std::vector<double>{2, 3, 4, 5, 6}));
  EXPECT_EQ(Items(*b), (std::vector<double>{1, 2, 3, 4, 5}));
  auto c = Real({1, 2, 3, 4, 5});
  // Only the first three items get the shorter buffer's 1s, so {1,2,3,4,5} becomes {2,3,4,4,5}.
  c->Add(TRef<ISLRealBuffer>(Real({1, 1, 1})));
  EXPECT_EQ(Items(*c), (std::vector<double>{2, 3, 4, 4, 5}));
}

TEST(RealBuffer, ItemRangeErrors) {
  auto a = Real({1, 2});
  EXPECT_EQ(BufferMessageOf([&] { a->GetItem(2); }), "Index out of range = 2");
  EXPECT_EQ(BufferMessageOf([&] { a->GetItem(-1); }), "Index out of range = 4294967295");
  // SetItem past the end raises the same ERangeError as GetItem.
  EXPECT_THROW(a->SetItem(5, 0), ERangeError);
}

TEST(RealBuffer, ConvolveAgainstReferenceAndWithItself) {
  const std::vector<double> s = {1, 2, -1, 3}, h = {0.5, -1, 2};
  // Full linear convolution: 4 + 3 - 1 = 6 items, each ref[i+j] summing s[i]*h[j].
  std::vector<double> ref(s.size() + h.size() - 1, 0.0);
  for (size_t i = 0; i < s.size(); ++i)
    for (size_t j = 0; j < h.size(); ++j) ref[i + j] += s[i] * h[j];
  auto dst = TSLRealBuffer::Create();
  dst->Convolve(TRef<ISLRealBuffer>(Real(s)), TRef<ISLRealBuffer>(Real(h)));
  ASSERT_EQ(dst->GetSize(), 6u);
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(dst->GetItem(static_cast<int>(i)), ref[i], 1e-12);
  auto x = Real(s);  // x := x * h
  // The destination is also the source. The result must still match the reference, so the input is
  // read before the buffer grows to 6.
  x->Convolve(TRef<ISLRealBuffer>(x), TRef<ISLRealBuffer>(Real(h)));
  ASSERT_EQ(x->GetSize(), 6u);
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(x->GetItem(static_cast<int>(i)), ref[i], 1e-12);
  auto e = Real({7});
  // Convolving two empty buffers leaves the destination as it was.
  e->Convolve(TRef<ISLRealBuffer>(TSLRealBuffer::Create()), TRef<ISLRealBuffer>(TSLRealBuffer::Create()));
  EXPECT_EQ(Items(*e), (std::vector<double>{7}));
}

TEST(RealBuffer, AutoCorrOfItselfAndOfAShortSource) {
  const std::vector<double> v = {1, -2, 3, 0.5, 4};
  // Unnormalized autocorrelation: ref[k] is the sum of v[i]*v[i+k] over the overlapping items.
  std::vector<double> ref(v.size(), 0.0);
  for (size_t k = 0; k < v.size(); ++k)
    for (size_t i = 0; i + k < v.size(); ++i) ref[k] += v[i] * v[i + k];
  auto x = Real(v);
  x->AutoCorr(TRef<ISLRealBuffer>(x), TSLAutoCorrType::actNormal);
  for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(x->GetItem(static_cast<int>(k)), ref[k], 1e-12) << k;
  auto y = Real(v);  // cross-correlation of a buffer with itself, into itself
  y->CrossCorr(TRef<ISLRealBuffer>(y), TRef<ISLRealBuffer>(y), 0);
  for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(y->GetItem(static_cast<int>(k)), ref[k], 1e-12) << k;
  // a longer destination: only the source's lags are produced, the rest kept
  auto longer = Real({9, 9, 9, 9, 9, 9, 9});
  longer->AutoCorr(TRef<ISLRealBuffer>(Real({1, 2})), TSLAutoCorrType::actNormal);
  // Worked: for {1,2}, lag 0 is 1*1+2*2 = 5 and lag 1 is 1*2 = 2. The other five 9s are kept.
  EXPECT_EQ(Items(*longer), (std::vector<double>{5, 2, 9, 9, 9, 9, 9}));
}

TEST(RealBuffer, NormClipsToTheSource) {
  auto a = Real({1, 5, -3, 100});
  auto b = TRef<ISLRealBuffer>(Real({2, 3, -1}));
  // Only b's three items are compared, so a's 100 is ignored. The differences are 1, 2 and 2,
  // which give L1 = 5, L2 = sqrt(9) and the largest difference 2.
  EXPECT_NEAR(a->Norm(b, TSLNormType::ntL1Norm), 1 + 2 + 2, 1e-12);
  EXPECT_NEAR(a->Norm(b, TSLNormType::ntL2Norm), std::sqrt(1.0 + 4 + 4), 1e-12);
  EXPECT_NEAR(a->Norm(b, TSLNormType::ntCNorm), 2, 1e-12);
}

TEST(RealBuffer, NormalizeKeepsContentsWhenRefused) {
  auto a = Real({2, 4, 6});
  auto shared = TSLRealBuffer::CreateEx(*a);
  a->Normalize(1, 0);  // refused by the kernel: nothing may be lost
  EXPECT_EQ(Items(*a), (std::vector<double>{2, 4, 6}));
  // Subtracts the first argument and divides by the second: (2-1)/2 = 0.5, (4-1)/2 = 1.5, (6-1)/2
  // = 2.5. shared keeps the old block.
  a->Normalize(1, 2);
  EXPECT_EQ(Items(*a), (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(Items(*shared), (std::vector<double>{2, 4, 6}));
  auto j = Real({1, 2});
  auto js = TSLRealBuffer::CreateEx(*j);
  // A call with -1 must leave the items as they were.
  j->VectorJaehne(-1);
  EXPECT_EQ(Items(*j), (std::vector<double>{1, 2}));
}

TEST(RealBuffer, FromFormsOverAShorterSourceKeepTheRest) {
  auto a = Real({1, 2, 3, 4});
  auto shared = TSLRealBuffer::CreateEx(*a);
  // Only the source's two items are thresholded into a. 5 > 1 becomes 1, -5 is kept, and a's items
  // 2 and 3 stay {3,4}.
  a->ThresholdFrom(TRef<ISLRealBuffer>(Real({5, -5})), 1.0, TSLThresholdType::ttGreaterThan);
  EXPECT_EQ(Items(*a), (std::vector<double>{1, -5, 3, 4}));
  a->SqrFrom(TRef<ISLRealBuffer>(Real({3})));
  EXPECT_EQ(Items(*a), (std::vector<double>{9, -5, 3, 4}));
  EXPECT_EQ(Items(*shared), (std::vector<double>{1, 2, 3, 4}));
  auto t = Real({0.5, 2.0});
  // ttGreaterThan caps items above the level (2.0 becomes 1.0). ttLessThan raises items below it
  // (0.5 becomes 1.0).
  t->Threshold(1.0, TSLThresholdType::ttGreaterThan);
  EXPECT_EQ(Items(*t), (std::vector<double>{0.5, 1.0}));
  t = Real({0.5, 2.0});
  t->Threshold(1.0, TSLThresholdType::ttLessThan);
  EXPECT_EQ(Items(*t), (std::vector<double>{1.0, 2.0}));
}

TEST(RealBuffer, ExtremesAndRestrictedExtremes) {
  int32_t idx = 5;
  // An empty buffer gives 0 as its extreme and writes 0 to the index argument.
  EXPECT_EQ(TSLRealBuffer::Create()->GetMinValue(), 0.0);
  EXPECT_EQ(TSLRealBuffer::Create()->GetMinIndex(idx), 0.0);
  EXPECT_EQ(idx, 0);
  auto a = Real({3, -1, 7, 7, -1});
  // With duplicates, the index returned is that of the first occurrence: 7 at 2, -1 at 1.
  EXPECT_EQ(a->GetMaxIndex(idx), 7.0);
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(a->GetMinIndex(idx), -1.0);
  EXPECT_EQ(idx, 1);
  // Ranges are clipped to the buffer. An empty range, or an empty buffer, gives 0.
  EXPECT_EQ(a->GetMin(2, 100), -1.0);
  EXPECT_EQ(a->GetMax(-5, 2), 3.0);
  EXPECT_EQ(a->GetMax(3, 3), 0.0);
  EXPECT_EQ(TSLRealBuffer::Create()->GetMin(0, 4), 0.0);
  // These cases pin the restricted forms with DBL_MAX and -DBL_MAX items inside the range.
  EXPECT_EQ(Real({DBL_MAX, 5, 7, -DBL_MAX})->GetMinRestricted(0, 3), 0.0);
  EXPECT_EQ(Real({9, 5, -DBL_MAX, 7})->GetMinRestricted(0, 3), 5.0);
  EXPECT_EQ(Real({9, 5, -DBL_MAX, 7})->GetMaxRestricted(0, 3), 9.0);
  EXPECT_EQ(TSLRealBuffer::CreateValue(1, 10)->GetMaxRestricted(4, 1), 0.0);
  EXPECT_TRUE(TSLRealBuffer::Create()->IsEqualToValue(3));
}

TEST(RealBuffer, ConversionConstructorsAndShortConversion) {
  const uint32_t big = 4294967295u;
  EXPECT_EQ(TSLRealBuffer::CreateCardinalData(&big, 1)->GetItem(0), 4294967295.0);
  const uint64_t top = UINT64_MAX;
  // 2^64-1 cannot be held in a double and rounds to 2^64.
  EXPECT_EQ(TSLRealBuffer::CreateUInt64Data(&top, 1)->GetItem(0), 18446744073709551616.0);
  const uint8_t bytes[2] = {0, 255};
  EXPECT_EQ(Items(*TSLRealBuffer::CreateByteData(bytes, 2)), (std::vector<double>{0, 255}));
  // The optional third argument divides each byte, so 255 maps to 1.
  EXPECT_EQ(Items(*TSLRealBuffer::CreateByteData(bytes, 2, 255.0)), (std::vector<double>{0, 1}));
  const int16_t s[2] = {-32768, 7};
  EXPECT_EQ(Items(*TSLRealBuffer::CreateSmallIntData(s, 2)), (std::vector<double>{-32768, 7}));
  auto r = Real({2.5, 3.5, -2.7, 40000.0});
  int16_t out[4];
  // With true, halves round to even (2.5 to 2, 3.5 to 4), and 40000 wraps to 40000-65536 = -25536.
  // With false, -2.7 truncates to -2.
  r->ToShort(out, true);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[3], -25536);
  r->ToShort(out, false);
  EXPECT_EQ(out[2], -2);
}

TEST(RealBuffer, ViewOfAudioExcludesTheHeader) {
  // 3 frames of 2 channels at 32 bits, with sample (i,c) set to 10*i+c.
  auto a = TALAudioBuffer::CreateSize(48000, 32, 2, 3);
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t c = 0; c < 2; ++c) a->SetSample(i, c, static_cast<int32_t>(10 * i + c));
  // The integer view holds only the samples, interleaved by frame, and no header: 6 items. The
  // real view's size is 6*4 = 24 bytes.
  auto ints = TSLIntegerBuffer::CreateUniversal(TRef<ISLData>(a));
  EXPECT_EQ(ints->GetSize(), 6u);
  EXPECT_EQ(Items(*ints), (std::vector<int32_t>{0, 1, 10, 11, 20, 21}));
  auto real = TSLRealBuffer::CreateUniversal(TRef<ISLData>(a));
  EXPECT_EQ(real->GetByteSize(), 24u);
  // Writing to the view unshares it from the audio buffer, so the audio sample stays 0.
  ints->SetItem(0, 99);  // a write makes the view private, header and all
  EXPECT_EQ(a->GetSample(0, 0), 0);
  EXPECT_EQ(ints->GetItem(0), 99);
  // A list has no single buffer to view, so the cast raises EIntfCastError.
  EXPECT_THROW(TSLRealBuffer::CreateUniversal(TRef<ISLData>(TSLRealBufferList::Create())), EIntfCastError);
  // Assign follows the same rule: the header is never part of the samples
  auto other = TSLIntegerBuffer::CreateSize(1);
  // Assigning audio to an integer buffer gives the six samples. Assigning it to another audio
  // buffer gives 3 frames of 24 bytes, with frame 2 channel 1 equal to 21.
  other->Assign(TRef<ISLDataBuffer>(a));
  EXPECT_EQ(other->GetSize(), 6u);
  EXPECT_EQ(other->GetItem(5), 21);
  auto audio = TALAudioBuffer::CreateSize(8000, 8, 1, 1);
  audio->Assign(TRef<ISLDataBuffer>(a));
  EXPECT_EQ(audio->GetSize(), 3u);
  EXPECT_EQ(audio->GetByteSize(), 24u);
  EXPECT_EQ(audio->GetSample(2, 1), 21);
  // An audio buffer cannot take its data from a plain integer buffer.
  EXPECT_THROW(audio->Assign(TRef<ISLDataBuffer>(other)), EIntfCastError);
}

// ---------------------------------------------------------------- integer buffer
TEST(IntegerBuffer, ShiftsRemaindersAndDivision) {
  auto a = Int({-8});
  // Shifting by a buffer treats -8 as the unsigned 0xFFFFFFF8: shifted right by 1 it is 0x7FFFFFFC
  // = 2147483644. RShiftValue keeps the sign and gives -4.
  a->RShift(TRef<ISLIntegerBuffer>(Int({1})));
  EXPECT_EQ(a->GetItem(0), 2147483644);
  a = Int({-8});
  a->RShiftValue(1);
  EXPECT_EQ(a->GetItem(0), -4);
  a = Int({3});
  // A count of 33 acts as 33 mod 32 = 1, so 3 becomes 6.
  a->LShift(TRef<ISLIntegerBuffer>(Int({33})));
  EXPECT_EQ(a->GetItem(0), 6);
  a = Int({7, -7, 7});
  // The remainder takes the sign of the dividend: 7 mod -3 = 1, -7 mod 3 = -1.
  a->ModBuffer(TRef<ISLIntegerBuffer>(Int({3, 3, -3})));
  EXPECT_EQ(Items(*a), (std::vector<int32_t>{1, -1, 1}));
  // Runs once without and once with a second owner. Integer division truncates toward zero (-7/2 =
  // -3), and the sharer must keep {7,-7}.
  for (bool share : {false, true}) {
    auto d = Int({7, -7});
    auto other = TSLIntegerBuffer::CreateEx(*d);
    if (!share) other = nullptr;
    d->DivideValue(2);
    EXPECT_EQ(Items(*d), (std::vector<int32_t>{3, -3}));
    if (share) {
      EXPECT_EQ(Items(*other), (std::vector<int32_t>{7, -7}));
    }
  }
}

TEST(IntegerBuffer, UndefinedRemaindersRaise) {
  auto a = Int({5, 6, 7});
  // The zero divisor at item 1 raises EDivByZero after item 0 has already become 5 mod 2 = 1.
  // Items 1 and 2 are left as they were.
  EXPECT_THROW(a->ModBuffer(TRef<ISLIntegerBuffer>(Int({2, 0, 2}))), EDivByZero);
  EXPECT_EQ(Items(*a), (std::vector<int32_t>{1, 6, 7}));  // items before the fault done
  // INT32_MIN mod -1 raises EIntOverflow, and mod 0 raises EDivByZero. On an empty buffer mod 0
  // does nothing.
  EXPECT_THROW(Int({INT32_MIN})->ModValue(-1), EIntOverflow);
  EXPECT_THROW(Int({1})->ModValue(0), EDivByZero);
  TSLIntegerBuffer::Create()->ModValue(0);  // nothing to divide
}

TEST(IntegerBuffer, SkippedIdentitiesAndExtremes) {
  auto a = Int({1, 2});
  auto b = TSLIntegerBuffer::CreateEx(*a);
  // Adding 0, AND with -1 (all bits set), OR 0, XOR 0 and shift by 0 are skipped, so the block
  // stays shared. SubtractValue(0) is not skipped and unshares.
  a->AddValue(0);
  a->AndValue(-1);
  a->OrValue(0);
  a->XorValue(0);
  a->LShiftValue(0);
  EXPECT_EQ(a->Read(), b->Read());
  a->SubtractValue(0);  // not skipped
  EXPECT_NE(a->Read(), b->Read());
  EXPECT_EQ(TSLIntegerBuffer::Create()->GetMinValue(), 0);
  EXPECT_EQ(Int({4, -9, 12})->GetMaxValue(), 12);
  auto s = Int({1, 2, 3});
  // Addition clamps: 1 + INT32_MAX stays INT32_MAX.
  s->Add(TRef<ISLIntegerBuffer>(Int({INT32_MAX})));
  EXPECT_EQ(Items(*s), (std::vector<int32_t>{INT32_MAX, 2, 3}));
  // The dot product covers the shorter length: 1*4 + 2*5 = 14.
  EXPECT_EQ(Int({1, 2, 3})->Dot(TRef<ISLIntegerBuffer>(Int({4, 5}))), 14);
  auto z = Int({5, 6});
  z->Zero();
  EXPECT_TRUE(z->IsEqualToValue(0));
}

// ---------------------------------------------------------------- complex buffer
TEST(ComplexBuffer, ProducersArithmeticAndMean) {
  auto r = Real({1, 2, 3, 4});
  auto im = Real({5, 6, 7, 8, 9, 10});
  auto c = TSLComplexBuffer::Create();
  // Real and imaginary parts of different lengths give the shorter length, 4. Item 3 is 4+8i.
  c->SetBuffer(TRef<ISLRealBuffer>(r), TRef<ISLRealBuffer>(im));
  ASSERT_EQ(c->GetSize(), 4u);
  EXPECT_EQ(c->GetItem(3), (TOWRealComplex{4, 8}));
  // The single item 3+4i has magnitude 5, power 25 and phase atan2(4,3).
  auto p = TSLComplexBuffer::CreateValue(3, 4, 1);
  EXPECT_EQ(p->Magnitude()->GetItem(0), 5.0);
  EXPECT_EQ(p->PowerSpectrum()->GetItem(0), 25.0);
  EXPECT_EQ(p->GetImaginary()->GetItem(0), 4.0);
  EXPECT_NEAR(p->Phase()->GetItem(0), std::atan2(4.0, 3.0), 1e-15);
  const TOWRealComplex m[2] = {{1, -2}, {-3, 4}};
  EXPECT_EQ(TSLComplexBuffer::CreateData(m, 2)->Mean(), (TOWRealComplex{2, 3}));
  EXPECT_EQ(TSLComplexBuffer::Create()->Mean(), (TOWRealComplex{0, 0}));
  auto a = TSLComplexBuffer::CreateValue(1, 2, 1);
  // (1+2i)(3+4i) = 3+4i+6i-8 = -5+10i.
  a->Multiply(TRef<ISLComplexBuffer>(TSLComplexBuffer::CreateValue(3, 4, 1)));
  EXPECT_EQ(a->GetItem(0), (TOWRealComplex{-5, 10}));
  auto d = TSLComplexBuffer::CreateData(m, 2)->Dot(TRef<ISLComplexBuffer>(TSLComplexBuffer::CreateData(m, 2)));
  EXPECT_EQ(d, (TOWRealComplex{1 - 4 + 9 - 16, -2 - 2 - 12 - 12}));  // plain products, no conjugate
  auto s = TSLComplexBuffer::CreateValue(1, 1, 3);
  auto shared = TSLComplexBuffer::CreateEx(*s);
  // Unlike the real and integer identity cases, a zero complex constant still makes a private
  // copy.
  s->AddValue(0, 0);  // complex constants skip nothing
  EXPECT_NE(s->Read(), shared->Read());
  EXPECT_TRUE(TSLComplexBuffer::Create()->IsEqualToValue({1, 2}));
}

// ---------------------------------------------------------------- matrix and list
TEST(RealMatrix, ElementsRowsAndErrors) {
  auto m = TSLRealMatrixBuffer::CreateValue(2.5, 2, 3);
  EXPECT_EQ(m->GetRows(), 2);
  EXPECT_EQ(m->GetCols(), 3);
  EXPECT_TRUE(TRef<ISLRealBuffer>(TSLRealBuffer::CreateUniversal(TRef<ISLData>(m)))->IsEqualToValue(2.5));
  // When both indices are out of range the column is reported; a bad row alone gives the row
  // message.
  EXPECT_EQ(BufferMessageOf([&] { m->GetElement(2, 3); }), "Column out of range = 3");
  EXPECT_EQ(BufferMessageOf([&] { m->GetElement(2, 0); }), "Row out of range = 2");
  m->SetElement(1, 2, 9);
  // GetRow returns a copy. A later SetElement leaves row at 9.
  auto row = m->GetRow(1);
  m->SetElement(1, 2, 10);
  EXPECT_EQ(row->GetItem(2), 9.0);
  auto copy = TSLRealMatrixBuffer::CreateEx(*m);
  // A shorter row overwrites only its first two columns, so column 2 keeps 2.5, and the CreateEx
  // copy is unaffected.
  m->SetRow(0, TRef<ISLRealBuffer>(Real({7, 8})));
  EXPECT_EQ(m->GetElement(0, 1), 8.0);
  EXPECT_EQ(m->GetElement(0, 2), 2.5);
  EXPECT_EQ(copy->GetElement(0, 0), 2.5);
  const void* before = m->Read();
  // Resizing to the current shape returns false and keeps the same storage.
  EXPECT_FALSE(m->Resize(2, 3, true));
  EXPECT_EQ(before, m->Read());
  EXPECT_TRUE(m->IsEqualArray(m->GetMatArrayIntf()));
  EXPECT_FALSE(m->IsEqualArray(TRef<ISLRealBufferArray>(TSLRealMatrixBuffer::CreateSize(1, 3))));
}

TEST(RealMatrix, UniversalFromListAndFromBuffer) {
  auto list = TSLRealBufferList::CreateData({TRef<ISLRealBuffer>(Real({1, 2, 3})), TRef<ISLRealBuffer>(Real({4, 5, 6, 7, 8}))});
  // Rows of 3 and 5 items give a 2x5 matrix, with the short row padded with zeros.
  auto m = TSLRealMatrixBuffer::CreateUniversal(TRef<ISLData>(static_cast<ISLData*>(list.get())));
  EXPECT_EQ(m->GetRows(), 2);
  EXPECT_EQ(m->GetCols(), 5);
  EXPECT_EQ(Items(*m->GetRow(0)), (std::vector<double>{1, 2, 3, 0, 0}));
  auto six = Real({1, 2, 3, 4, 5, 6});
  // A plain buffer becomes one row over the same storage, with no copy.
  auto one = TSLRealMatrixBuffer::CreateUniversal(TRef<ISLData>(six));
  EXPECT_EQ(one->GetRows(), 1);
  EXPECT_EQ(one->GetCols(), 6);
  EXPECT_EQ(one->Read(), six->Read());
  auto d = TSLRealMatrixBuffer::CreateValue(4, 1, 2);
  // A zero divisor in the matrix divide gives the same value (1e15) as the real-buffer divide, and
  // 4/2 gives 2.
  d->Divide(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(TSLRealBufferList::CreateData({TRef<ISLRealBuffer>(Real({0, 2}))}).get())));
  EXPECT_EQ(d->GetElement(0, 0), 1e15);
  EXPECT_EQ(d->GetElement(0, 1), 2.0);
}

TEST(RealBufferList, CopiesAssignmentAndResize) {
  auto a = Real({1, 2});
  auto list = TSLRealBufferList::Create();
  list->Append(TRef<ISLRealBuffer>(a));
  list->Append(TRef<ISLRealBuffer>(Real({3})));
  list->Append(TRef<ISLRealBuffer>(Real({4, 5, 6})));
  // GetMaxSize is the longest buffer's size, and 0 for an empty list.
  EXPECT_EQ(list->GetMaxSize(), 3);
  EXPECT_EQ(TSLRealBufferList::Create()->GetMaxSize(), 0);
  // CreateCopy gives an empty list here. AssignArray then fills it with the same buffer objects,
  // not copies.
  auto copy = TSLRealBufferList::CreateCopy(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(list.get())));
  EXPECT_EQ(copy->GetCount(), 0);
  copy->AssignArray(TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(list.get())));
  EXPECT_EQ(copy->GetBuffer(0).get(), static_cast<ISLRealBuffer*>(a.get()));
  EXPECT_EQ(BufferMessageOf([&] { list->GetBufferItem(0, 2); }), "Index out of range = 2");
  EXPECT_THROW(list->GetBuffer(3), EListError);
  // Resizing to 1 buffer of 4 items drops the others. Growing to 2 adds a buffer that also has 4
  // items.
  EXPECT_TRUE(list->Resize(1, 4, false));
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->GetBufferSize(0), 4);
  EXPECT_TRUE(list->Resize(2, 4, false));
  EXPECT_EQ(list->GetBufferSize(1), 4);
}

}  // namespace

// The buffer view of a data object answers what a dynamic_cast answers, for
// every kind of buffer and for data that is no buffer.
TEST(DataBufferIntf, AnswersAsADynamicCast) {
  // A data class that is no buffer, used as the case where the view must be null.
  class TNotABuffer final : public TSLData {};
  std::vector<TRef<ISLData>> items = {
      TRef<ISLData>(TSLRealBuffer::CreateSize(3)),
      TRef<ISLData>(TSLIntegerBuffer::CreateSize(3)),
      TRef<ISLData>(TSLComplexBuffer::CreateSize(3)),
      TRef<ISLData>(TSLBlockBuffer::CreateSize(3)),
      TRef<ISLData>(TSLRealMatrixBuffer::CreateSize(2, 2)),
      TRef<ISLData>(TALAudioBuffer::CreateSize(48000, 16, 2, 8)),
      TRef<ISLData>(static_cast<ISLData*>(new TNotABuffer())),
  };
  for (size_t i = 0; i < items.size(); ++i) {
    // For each kind, the pointer from DataBufferIntf must equal the dynamic_cast result, and it is
    // null for the last item.
    EXPECT_EQ(items[i]->DataBufferIntf(), dynamic_cast<ISLDataBuffer*>(items[i].get())) << i;
  }
  EXPECT_EQ(items.back()->DataBufferIntf(), nullptr);
}
