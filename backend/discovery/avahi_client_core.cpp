// Browsing for scanners over mDNS/DNS-SD with the Avahi client library.  The
// simple poll loop and every callback run on the thread of the discovery pass.
#include "discovery/avahi_client_core.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <strings.h>
#include <cstring>

#include "netconfig/textcopy.h"
#include "support/bugchk.h"

// Shared with the callbacks so they can end the loop; get_avahi_device_list sets it and resets it
// to null, so it is null outside a pass.
AvahiSimplePoll *avahi_simple_poll = nullptr;

namespace {

// Counts every attempt to create a client, failed ones included; read through
// avahi_clients_created.
unsigned long clients_created = 0;

constexpr std::size_t kAddressTextSize = 56;
constexpr std::size_t kTxtModelSize = 128;  // "mdl=" value, at most 127 characters

// Does nothing when no pass is running.
void end_poll_loop() {
  if (avahi_simple_poll != nullptr) avahi_simple_poll_quit(avahi_simple_poll);
}

const char *client_error_text(AvahiClient *client) {
  return client != nullptr ? avahi_strerror(avahi_client_errno(client)) : "no client";
}

}  // namespace

unsigned long avahi_clients_created() { return clients_created; }

// Only a client failure ends the pass; the other states leave the loop running.
void callbackfunc__client_new(AvahiClient *client, AvahiClientState state, void *) {
  WRITELOG("callbackfunc__client_new\n");
  if (state == AVAHI_CLIENT_FAILURE) {
    WRITELOG("callbackfunc__client_new->AVAHI_CLIENT_FAILURE: %s\n", client_error_text(client));
    end_poll_loop();
  }
}

// Called once per resolved service. It is listed only when a TXT item is exactly the 11-character
// maker item (case ignored), so a longer item that merely starts the same way does not count. The
// model is the text after "mdl=", cut to 127 characters, the last such item winning; the address
// text stays empty when no address came.
void callbackfunc__service_resolver(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol,
                                    AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                                    const char *, const AvahiAddress *address, uint16_t, AvahiStringList *txt,
                                    AvahiLookupResultFlags, void *userdata) {
  auto *ctx = static_cast<avahi_browse_context *>(userdata);
  if (ctx == nullptr || resolver == nullptr) return;
  if (event == AVAHI_RESOLVER_FOUND) {
    char ip[kAddressTextSize] = {};
    if (address != nullptr) avahi_address_snprint(ip, sizeof ip, address);
    bool maker = false;
    char model[kTxtModelSize] = {};
    for (AvahiStringList *item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
      const char *text = reinterpret_cast<const char *>(avahi_string_list_get_text(item));
      std::size_t n = avahi_string_list_get_size(item);
      if (n == 11 && strncasecmp(text, "mfg=kelmora", 11) == 0) maker = true;
      if (n >= 4 && std::memcmp(text, "mdl=", 4) == 0) copy_text(model, sizeof model, text + 4, n - 4);
    }
    if (maker) {
      // A failed registration returns null; the context then keeps its earlier list, so the
      // scanners found so far are not lost.
      avahi_device_list *list = register_avahi_device_list(model, ip, name != nullptr ? name : "", ctx->list);
      if (list != nullptr) ctx->list = list;
    }
  } else {
    WRITELOG("callbackfunc__service_resolver -> AVAHI_RESOLVER_FAILURE:'%s' : type='%s' : domainname='%s': %s\n", name,
             type, domain, client_error_text(avahi_service_resolver_get_client(resolver)));
  }
  // A resolver gives one answer, found or failed, and is freed after it.
  avahi_service_resolver_free(resolver);
}

// Every new service gets a resolver sharing this context; that resolver's callback does the
// listing.
void callbackfunc__service_browser(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                   AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                   AvahiLookupResultFlags, void *userdata) {
  auto *ctx = static_cast<avahi_browse_context *>(userdata);
  if (browser == nullptr || ctx == nullptr) return;
  switch (event) {
    case AVAHI_BROWSER_NEW:
      if (avahi_service_resolver_new(ctx->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                     static_cast<AvahiLookupFlags>(0), callbackfunc__service_resolver, ctx) == nullptr)
        WRITELOG("callbackfunc__service_browser-> AVAHI_BROWSER_NEW: '%s': %s\n", name, client_error_text(ctx->client));
      break;
    case AVAHI_BROWSER_REMOVE:
      WRITELOG("callbackfunc__service_browser -> AVAHI_BROWSER_REMOVE:service='%s' : type='%s': domainname='%s'\n",
               name, type, domain);
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
    // Ends the pass with whatever has been resolved by then; a service whose resolver has not
    // answered yet is not listed.
    case AVAHI_BROWSER_ALL_FOR_NOW:
      end_poll_loop();
      break;
    case AVAHI_BROWSER_FAILURE:
      end_poll_loop();
      WRITELOG("callbackfunc__service_browser -> AVAHI_BROWSER_FAILURE:%s\n", client_error_text(ctx->client));
      break;
  }
}

// One blocking discovery pass for the service type `type`. The caller owns the returned list and
// frees it with free_avahi_device_list; null when the list, the poll, the client or the browser
// can't be created. Not reentrant, since the poll object is a global.
avahi_device_list *get_avahi_device_list(const char *type) {
  avahi_browse_context ctx{new_avahi_device_list(), nullptr};
  if (ctx.list == nullptr) return nullptr;

  AvahiServiceBrowser *browser = nullptr;
  bool failed = false;
  avahi_simple_poll = avahi_simple_poll_new();
  if (avahi_simple_poll == nullptr) {
    WRITELOG("avahi_simple_poll_new :Failed .\n");
    failed = true;
  }
  if (!failed) {
    int error = 0;
    // Counted before the call, so failed creations count too.
    ++clients_created;
    ctx.client = avahi_client_new(avahi_simple_poll_get(avahi_simple_poll), static_cast<AvahiClientFlags>(0),
                                  callbackfunc__client_new, nullptr, &error);
    if (ctx.client == nullptr) {
      WRITELOG("call avahi_client_new Failed:%s\n", avahi_strerror(error));
      failed = true;
    }
  }
  if (!failed) {
    browser = avahi_service_browser_new(ctx.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type, nullptr,
                                        static_cast<AvahiLookupFlags>(0), callbackfunc__service_browser, &ctx);
    if (browser == nullptr) {
      WRITELOG("call avahi_service_browser_new Failed: %s\n", client_error_text(ctx.client));
      failed = true;
    }
  }

  avahi_device_list *result = nullptr;
  if (failed) {
    free_avahi_device_list(ctx.list);
  } else {
    // Blocks until a callback quits the loop: all-for-now, a browser failure or a client failure.
    avahi_simple_poll_loop(avahi_simple_poll);
    result = ctx.list;
  }

  // Freeing the client also frees the browser and any resolver still running.
  if (browser != nullptr) avahi_service_browser_free(browser);
  if (ctx.client != nullptr) avahi_client_free(ctx.client);
  if (avahi_simple_poll != nullptr) avahi_simple_poll_free(avahi_simple_poll);
  // Reset so that a late end_poll_loop finds no poll and does nothing.
  avahi_simple_poll = nullptr;
  return result;
}
