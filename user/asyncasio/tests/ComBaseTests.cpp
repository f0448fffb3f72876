// The COM object base on a test class table: the order of checks in DllGetClassObject, the
// factory's creation paths and their clean-up, reference counts of CUnknown, aggregation, and
// the module counts behind DllCanUnloadNow.
#include "combase/ComBase.h"
#include "combase/ComRegistration.h"
#include <gtest/gtest.h>
#include <platform/machine_state.h>
#include <platform/trace.h>
#include <UserTrace.h>

// {6A0F1E55-3C2B-4D6E-9F10-1A2B3C4D5E6F}
DEFINE_GUID(CLSID_TestObject, 0x6A0F1E55, 0x3C2B, 0x4D6E, 0x9F, 0x10, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F);
// {6A0F1E56-3C2B-4D6E-9F10-1A2B3C4D5E6F}
DEFINE_GUID(IID_ITestFace, 0x6A0F1E56, 0x3C2B, 0x4D6E, 0x9F, 0x10, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F);
// {6A0F1E57-3C2B-4D6E-9F10-1A2B3C4D5E6F}
DEFINE_GUID(CLSID_NotServed, 0x6A0F1E57, 0x3C2B, 0x4D6E, 0x9F, 0x10, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F);

namespace {

// Selects which branch of CTestObject::Create runs. SetUp puts it back to normal before every
// test, so a failure mode set by one test never reaches the next.
enum class create_mode { normal, return_null, report_failure, report_failure_without_object };
create_mode g_mode = create_mode::normal;
// Counts CTestObject destructor runs. Tests compare it with how many objects the base should have
// destroyed so far; for example, it reads 2 after the two failed creations in
// CreateInstanceCleansUpEveryFailedCreation.
int g_destroyed = 0;

interface ITestFace : public IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;
};

// ITestFace is the delegating face, and CUnknown supplies the non-delegating unknown. The tests
// show the two faces are different pointers that share one reference count.
class CTestObject : public ITestFace, public CUnknown {
public:
    explicit CTestObject(IUnknown *outer) : CUnknown(L"TestObject", outer) {}
    ~CTestObject() override { g_destroyed += 1; }

    // Every IUnknown call on the ITestFace face goes to OuterUnknown(). For an aggregated
    // instance, queries and reference changes on this face therefore reach the outer object, which
    // is what COuter's counters record.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override { return OuterUnknown()->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OuterUnknown()->Release(); }
    int STDMETHODCALLTYPE Value() override { return 42; }

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void **ppv) override
    {
        // The class identifier is accepted as an interface identifier as well. That is why
        // CreateInstance asked for CLSID_TestObject hands back the ITestFace face.
        if (IsEqualIID(riid, IID_ITestFace) || IsEqualIID(riid, CLSID_TestObject)) {
            return ReturnInterface(static_cast<ITestFace *>(this), ppv);
        }
        // Everything else goes to the base. The tests show it answers IID_IUnknown with the
        // non-delegating face, and answers any other identifier with E_NOINTERFACE and a null
        // *ppv.
        return CUnknown::InnerQueryInterface(riid, ppv);
    }

    // The creation function named in ClassTemplates. In report_failure it sets *phr and still
    // returns an object, so the factory must destroy an object that arrives together with a
    // failure code. *phr is written only in the two failure modes, so a direct call in normal mode
    // may pass a null phr.
    static INonDelegatingUnknown *Create(IUnknown *outer, HRESULT *phr)
    {
        if (g_mode == create_mode::return_null) {
            return nullptr;
        }
        if (g_mode == create_mode::report_failure_without_object) {
            *phr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            return nullptr;
        }
        if (g_mode == create_mode::report_failure) {
            *phr = E_UNEXPECTED;
        }
        return new CTestObject(outer);
    }
};

// An outer object that records the calls delegated to it.
class COuter : public IUnknown {
public:
    // Answers nothing and counts each call. A test can then see that a query on the aggregated
    // face reached the outer object rather than the inner one.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        queries += 1;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refs; }
    // Never deletes, because the object lives on the test's stack. refs starts at 1 to stand for
    // the test's own reference, so one delegated AddRef makes it 2.
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--refs; }
    int queries = 0;
    LONG refs = 1;
};

class ComBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_mode = create_mode::normal;
        g_destroyed = 0;
        // Each test starts from zero objects and zero server locks. A count left behind by an
        // earlier test fails here instead of in an unrelated check.
        ASSERT_EQ(ComBaseObjectCount(), 0);
        ASSERT_EQ(ComBaseLockCount(), 0);
    }
    // Every object a test makes must be gone by now. Factories are not counted, as the first test
    // shows.
    void TearDown() override { EXPECT_EQ(ComBaseObjectCount(), 0) << "an object leaked"; }

    // Returns a factory that holds one reference, which the caller must Release. EXPECT is used
    // because gtest's ASSERT macros can only be used in functions that return void.
    IClassFactory *factory()
    {
        void *ppv = nullptr;
        EXPECT_EQ(DllGetClassObject(CLSID_TestObject, IID_IClassFactory, &ppv), S_OK);
        return static_cast<IClassFactory *>(ppv);
    }
};

} // namespace

// DllGetClassObject looks up class identifiers in this table. CLSID_NotServed is absent, which is
// why it yields CLASS_E_CLASSNOTAVAILABLE.
const ClassTemplate ClassTemplates[] = {
    {L"TestObject", &CLSID_TestObject, CTestObject::Create, nullptr},
};
// Must equal the number of entries in ClassTemplates.
const int ClassTemplateCount = 1;

namespace {

TEST_F(ComBaseTest, ClassObjectChecksTheInterfaceBeforeTheClassAndLeavesTheOutPointerOnFailure)
{
    // A recognisable non-null value. It lets the test tell that a failing call left the out
    // pointer untouched instead of nulling it.
    void *const poison = reinterpret_cast<void *>(0x5A5A);
    void *ppv = poison;
    // Both the class and the interface are wrong, yet E_NOINTERFACE comes back rather than
    // CLASS_E_CLASSNOTAVAILABLE: the interface is checked before the class.
    EXPECT_EQ(DllGetClassObject(CLSID_NotServed, CLSID_TestObject, &ppv), E_NOINTERFACE);
    EXPECT_EQ(ppv, poison);
    EXPECT_EQ(DllGetClassObject(CLSID_TestObject, CLSID_TestObject, &ppv), E_NOINTERFACE);
    EXPECT_EQ(ppv, poison);
    // The unknown class is reported only once the interface asked for is one a factory has.
    EXPECT_EQ(DllGetClassObject(CLSID_NotServed, IID_IClassFactory, &ppv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(ppv, poison);
    EXPECT_EQ(DllGetClassObject(CLSID_TestObject, IID_IClassFactory, nullptr), E_POINTER);

    // IID_IUnknown is accepted as well, and it yields the same factory object.
    ASSERT_EQ(DllGetClassObject(CLSID_TestObject, IID_IUnknown, &ppv), S_OK);
    auto *cf = static_cast<IClassFactory *>(ppv);
    EXPECT_EQ(cf->AddRef(), 2u) << "the factory is handed out with one reference";
    EXPECT_EQ(cf->Release(), 1u);
    // S_OK from DllCanUnloadNow while this factory is still held means an outstanding factory
    // alone does not keep the module loaded.
    EXPECT_EQ(ComBaseObjectCount(), 0) << "factories are not counted as objects";
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_EQ(cf->Release(), 0u);
}

TEST_F(ComBaseTest, FactoryAnswersOnlyItsOwnInterfaces)
{
    IClassFactory *cf = factory();
    // Starts non-null, so the check below shows that a failed factory query nulls *ppv.
    // DllGetClassObject, by contrast, leaves it alone.
    void *ppv = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(cf->QueryInterface(IID_ITestFace, &ppv), E_NOINTERFACE);
    EXPECT_EQ(ppv, nullptr);
    EXPECT_EQ(cf->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
    ASSERT_EQ(cf->QueryInterface(IID_IUnknown, &ppv), S_OK);
    // The factory answers IUnknown with its own pointer and adds a reference. That is why it needs
    // two Releases.
    EXPECT_EQ(ppv, cf);
    EXPECT_EQ(cf->Release(), 1u);
    EXPECT_EQ(cf->Release(), 0u);
}

TEST_F(ComBaseTest, CreatedObjectAnswersItsClassIdentifierAndCountsUntilReleased)
{
    IClassFactory *cf = factory();
    ITestFace *face = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, CLSID_TestObject, reinterpret_cast<void **>(&face)), S_OK);
    cf->Release();
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->Value(), 42);
    EXPECT_EQ(ComBaseObjectCount(), 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    // The IUnknown face is the non-delegating one: the same object, one more reference.
    IUnknown *unknown = nullptr;
    ASSERT_EQ(face->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
    EXPECT_NE(static_cast<void *>(unknown), static_cast<void *>(face));
    // face holds one reference and unknown holds another, both on the shared count, so this AddRef
    // reads 3.
    EXPECT_EQ(unknown->AddRef(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    // The object is destroyed only when the last reference goes, whichever face it is dropped
    // through.
    EXPECT_EQ(face->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComBaseTest, CreateInstanceRejectsBadArgumentsBeforeCreatingAnything)
{
    IClassFactory *cf = factory();
    // A null out pointer is rejected first, before any aggregation check.
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestFace, nullptr), E_POINTER);
    COuter outer;
    void *ppv = nullptr;
    // An outer object combined with anything but IID_IUnknown fails before Create runs, as the
    // unchanged destroy and object counts show.
    EXPECT_EQ(cf->CreateInstance(&outer, IID_ITestFace, &ppv), E_NOINTERFACE) << "aggregation only through IUnknown";
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(ComBaseObjectCount(), 0);
    cf->Release();
}

TEST_F(ComBaseTest, CreateInstanceCleansUpEveryFailedCreation)
{
    IClassFactory *cf = factory();
    void *ppv = reinterpret_cast<void *>(0x1);

    // Create returning null maps to E_OUTOFMEMORY. With report_failure_without_object, the code in
    // *phr is returned instead. Nothing is destroyed in either case, because nothing was made.
    g_mode = create_mode::return_null;
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestFace, &ppv), E_OUTOFMEMORY);
    g_mode = create_mode::report_failure_without_object;
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestFace, &ppv), HRESULT_FROM_WIN32(ERROR_TIMEOUT))
        << "the reason given is passed on";

    // The object arrives together with E_UNEXPECTED. The factory destroys it and returns that
    // code, which makes g_destroyed 1.
    g_mode = create_mode::report_failure;
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestFace, &ppv), E_UNEXPECTED);
    EXPECT_EQ(g_destroyed, 1) << "an object created with a failure is destroyed";

    g_mode = create_mode::normal;
    ppv = reinterpret_cast<void *>(0x1);
    // Creation succeeds, but the object does not answer CLSID_NotServed. The factory's reference
    // to the new object must be dropped, which destroys it and makes g_destroyed 2, and *ppv is
    // nulled.
    EXPECT_EQ(cf->CreateInstance(nullptr, CLSID_NotServed, &ppv), E_NOINTERFACE);
    EXPECT_EQ(ppv, nullptr);
    EXPECT_EQ(g_destroyed, 2) << "a failed query destroys the new object again";
    EXPECT_EQ(ComBaseObjectCount(), 0);
    cf->Release();
}

TEST_F(ComBaseTest, ReferenceCountsNeverReadZeroWhileTheObjectLives)
{
    // Calls Create directly, bypassing the factory. The inner count therefore starts at 0 and the
    // first InnerAddRef reads 1; phr may be null because normal mode never writes it.
    INonDelegatingUnknown *inner = CTestObject::Create(nullptr, nullptr);
    EXPECT_EQ(inner->InnerAddRef(), 1u);
    EXPECT_EQ(inner->InnerAddRef(), 2u);
    EXPECT_EQ(inner->InnerRelease(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    // The release to zero destroys the object at once.
    EXPECT_EQ(inner->InnerRelease(), 0u);
    EXPECT_EQ(g_destroyed, 1);

    void *ppv = reinterpret_cast<void *>(0x1);
    inner = CTestObject::Create(nullptr, nullptr);
    inner->InnerAddRef();
    // This object holds one reference, added above; the InnerRelease at the end drops it so
    // TearDown finds no object.
    EXPECT_EQ(inner->InnerQueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(inner->InnerQueryInterface(IID_IClassFactory, &ppv), E_NOINTERFACE);
    EXPECT_EQ(ppv, nullptr);
    inner->InnerRelease();
}

TEST_F(ComBaseTest, AggregatedObjectDelegatesItsInterfaceToTheOuterUnknown)
{
    IClassFactory *cf = factory();
    COuter outer;
    IUnknown *inner = nullptr;
    // Aggregation must ask for IID_IUnknown. What comes back is the inner, non-delegating unknown,
    // whose count is separate from the outer object's.
    ASSERT_EQ(cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&inner)), S_OK);
    cf->Release();
    EXPECT_EQ(outer.refs, 1) << "the inner unknown's references are its own";

    ITestFace *face = nullptr;
    // InnerQueryInterface answers this query, and the reference it adds to ITestFace goes through
    // the delegating AddRef to COuter. That is why outer.refs rises to 2.
    ASSERT_EQ(inner->QueryInterface(IID_ITestFace, reinterpret_cast<void **>(&face)), S_OK);
    EXPECT_EQ(outer.refs, 2) << "handing out the delegating face adds a reference to the outer object";
    void *ppv = nullptr;
    // A query on the delegating face goes to COuter, which refuses it, even for ITestFace itself.
    EXPECT_EQ(face->QueryInterface(IID_ITestFace, &ppv), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1);
    face->Release();
    EXPECT_EQ(outer.refs, 1);
    // Only releasing the inner unknown ends the object. COuter's count is left where it was.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ComBaseTest, LockServerKeepsTheModuleLoaded)
{
    IClassFactory *cf = factory();
    // The server lock outlives the factory it was taken through. DllCanUnloadNow stays S_FALSE
    // until LockServer(FALSE), even though that call is made through a second factory.
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    cf->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    cf = factory();
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ComRegistrationTest, ModuleThatIsNotLoadedIsReported)
{
    platform::machine_boot();
    // The test's own provider stands for the module's, which the registration entries start.
    TraceStart(&CLSID_TestObject);
    {
        // Captures error-level records from the provider started above. The block ends before
        // TraceStop.
        platform::trace_capture capture(&CLSID_TestObject, TRACE_LEVEL_ERROR);
        // notloaded.dll is not a module loaded in the test process, so both registration and
        // unregistration report COMREG_MODULE_NOT_LOADED.
        EXPECT_EQ(RegisterDriverServer(CLSID_TestObject, L"notloaded.dll", L"Test", L"Test", L"Apartment"),
                  COMREG_MODULE_NOT_LOADED);
        EXPECT_EQ(UnregisterDriverServer(CLSID_TestObject, L"notloaded.dll", L"Test"), COMREG_MODULE_NOT_LOADED);
        EXPECT_EQ(capture.records().size(), 2u) << "each failure is traced as an error";
    }
    TraceStop();
    // Nothing was written for the failed registration. KeyExists gives 0 for a missing key, 1 for
    // a present key and -1 for a null path.
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Test"), 0);
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, nullptr), -1);
    platform::machine_shutdown();
}

TEST(ComRegistrationTest, DeleteKeyTreeRemovesChildrenFirstAndReportsWhetherAnythingWent)
{
    platform::machine_boot();
    HKEY key = nullptr;
    // Top gets a child A, which has its own child A1, and a child B that carries a value. Deleting
    // Top therefore needs more than one level.
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest\\Top\\A\\A1", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest\\Top\\B", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(SetStringValue(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest\\Top\\B", L"v", L"x"), 0);

    // Deletes Top under SOFTWARE\TreeTest and returns 0, leaving the parent key in place.
    EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest", L"Top"), 0);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest\\Top"), 0);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest"), 1);
    // Gives -1 when the key is already gone and also when the parent path is missing.
    EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, L"SOFTWARE\\TreeTest", L"Top"), -1);
    EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, L"SOFTWARE\\Missing", L"Top"), -1);
    platform::machine_shutdown();
}

TEST(ComRegistrationTest, StringValuesAreStoredWithoutTheirTerminator)
{
    platform::machine_boot();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\ValueTest", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetStringValue(HKEY_CURRENT_USER, L"SOFTWARE\\ValueTest", L"Name", L"Apartment"), 0);
    DWORD type = 0;
    DWORD bytes = 0;
    // A null data buffer asks only for the size: 9 WCHARs, the 9 characters of "Apartment" with no
    // terminator counted.
    ASSERT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(bytes, 9 * sizeof(WCHAR));

    WCHAR buffer[16] = {};
    // 8 WCHARs is 16 bytes, which is less than the 18 stored, so the call returns -1 and buffer[0]
    // keeps its zero.
    EXPECT_EQ(GetStringValue(HKEY_CURRENT_USER, L"SOFTWARE\\ValueTest", L"Name", buffer, 8 * sizeof(WCHAR)), -1)
        << "a value larger than the buffer is not read";
    EXPECT_EQ(buffer[0], L'\0');
    // 15 WCHARs is 30 bytes, enough for the 18 stored. The buffer was zero-filled, so it reads as
    // a terminated string.
    EXPECT_EQ(GetStringValue(HKEY_CURRENT_USER, L"SOFTWARE\\ValueTest", L"Name", buffer, 15 * sizeof(WCHAR)), 0);
    EXPECT_STREQ(buffer, L"Apartment");
    // Writing to a missing key fails; SetStringValue does not create the key.
    EXPECT_EQ(SetStringValue(HKEY_CURRENT_USER, L"SOFTWARE\\NoSuchKey", L"Name", L"x"), -1);
    RegCloseKey(key);
    platform::machine_shutdown();
}

} // namespace
