/*
 * Names the RPC interface of IA and passes it to TVG_RPC_INTERFACE.
 */
#pragma once
using ARpc = platform::rpc::Interface<IA>;
TVG_RPC_INTERFACE(ARpc);
