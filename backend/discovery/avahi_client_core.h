// Browsing for scanners over mDNS/DNS-SD with the Avahi client library.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include "discovery/avahi.h"

// The simple poll object of the browse under way; null at other times.
extern AvahiSimplePoll *avahi_simple_poll;

// Handed as user data to the service browser and to every resolver.
struct avahi_browse_context {
  avahi_device_list *list;
  AvahiClient *client;
};

// Browses for services of `type` until the browser reports all-for-now (or
// a failure) and returns the maker's services found, or null when the
// browse can't be set up.  The caller frees the list.
avahi_device_list *get_avahi_device_list(const char *type);

void callbackfunc__client_new(AvahiClient *client, AvahiClientState state, void *userdata);
void callbackfunc__service_browser(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                   AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                   AvahiLookupResultFlags flags, void *userdata);
void callbackfunc__service_resolver(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                                    const char *host_name, const AvahiAddress *address, uint16_t port,
                                    AvahiStringList *txt, AvahiLookupResultFlags flags, void *userdata);

// How many Avahi clients this process has created (for tests: none while
// browsing is off).
unsigned long avahi_clients_created();
