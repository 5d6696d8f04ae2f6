# Wire form of cross-process component calls. One generic interface carries every
# remoted interface: the per-interface tables on both sides give the argument list
# its meaning, so this schema never changes when an interface is added.
@0xbf4df063ede78c67;

struct Value {
  union {
    none @0 :Void;            # null pointer, empty out-value, VT_EMPTY payload
    int @1 :Int64;
    uint @2 :UInt64;
    real @3 :Float64;
    text @4 :Data;            # UTF-16 code units, little-endian
    guid @5 :Data;            # 16 bytes in memory order
    bytes @6 :Data;
    list @7 :List(Value);     # record fields, array elements, variant parts
    object @8 :ObjectRef;
    byValue @9 :ByValue;
  }
}

# An interface reference. `id` names the object in its exporter's table, so that the
# receiver can keep COM identity (one proxy per remote object). `yours` marks a
# reference the receiver exported itself: it gets its own object back.
struct ObjectRef {
  cap @0 :Object;
  id @1 :UInt64;
  yours @2 :Bool;
}

# An object that travels as its state and is rebuilt on the far side as a local
# object of the same class.
struct ByValue {
  clsid @0 :Data;
  data @1 :Data;
}

interface Object {
  # `error`: the callee's error information for a failed call (guid, source,
  # description, help file, help context), or none.
  invoke @0 (iid :Data, slot :UInt16, args :List(Value))
      -> (hr :Int32, outs :List(Value), error :Value);
  queryInterface @1 (iid :Data) -> (hr :Int32);
}

# The first capability of every connection.
interface Gateway {
  activate @0 (clsid :Data, iid :Data, instance :Bool) -> (hr :Int32, obj :Value);
  # A local peer's key to direct links: further sockets to the same endpoint, each
  # carrying one thread's synchronous calls of objects exported on this connection
  # whose values hold no references. Empty: not offered.
  directLink @1 () -> (token :Data);
}

# A direct link's messages, after its greeting: a call names the object by the id it
# has on the connection the link belongs to; one answer follows each call.
struct DirectCall {
  object @0 :UInt64;
  iid @1 :Data;
  slot @2 :UInt16;
  args @3 :List(Value);
}

struct DirectReturn {
  hr @0 :Int32;
  outs @1 :List(Value);
  error @2 :Value;
}
