# The management script's inventory queries on the
# simulated server. Each takes the call's context: root, arg (the options),
# doc and top (the answer being built), add (adds a child element) and fail
# (answers with an error and exits); each returns the exit status.
package KdkSimQueries;

use strict;
use warnings;
use KdkSim;

sub vm_or_fail {
    my ($c, $uuid) = @_;
    $c->{fail}->('No virtual machine UUID was given.') unless defined $uuid && length $uuid;
    return KdkSim::find_vm($c->{root}, 'uuid', $uuid)
        // $c->{fail}->("Virtual machine with UUID $uuid not found.");
}

sub vm_summary {
    my ($c, $parent, $vm) = @_;
    my $add = $c->{add};
    my $e = $add->($parent, 'vm');
    $add->($e, 'name', $vm->{name});
    $add->($e, 'uuid', $vm->{uuid});
    $add->($e, 'moref', $vm->{moref});
    $add->($e, 'template', $vm->{template} ? 'true' : 'false');
    $add->($e, 'powerState', ($vm->{power} // 'off') eq 'on' ? 'poweredOn' : 'poweredOff');
    $add->($e, 'numDisks', scalar @{ $vm->{disks} });
    return $e;
}

sub add_disks {
    my ($c, $parent, $vm, $name) = @_;
    my $add = $c->{add};
    my $list = $add->($parent, $name);
    my $n = 0;
    for my $d (@{ $vm->{disks} }) {
        my $e = $add->($list, 'disk');
        $add->($e, 'key', $d->{key});
        $add->($e, 'label', 'Hard disk ' . ++$n);
        $add->($e, 'capacityInKB', int($d->{capacity} / 1024));
        $add->($e, 'fileName', $d->{path});
        $add->($e, 'uuid', $d->{uuid});
    }
    return $list;
}

sub vms_by_name { return sort { $a->{name} cmp $b->{name} } KdkSim::all_vms($_[0]{root}); }

sub disklist {
    my ($c) = @_;
    add_disks($c, $c->{top}, vm_or_fail($c, $c->{arg}{vmuuid}), 'disklist');
    return 0;
}

# The containers of the simulated server: a vCenter holds one datacenter,
# cluster, host, pool and VM folder, a lone ESX host its fixed ones; every
# VM of the server belongs to each of them, and there are no vApps.
sub containers {
    my ($c) = @_;
    my $srv = KdkSim::server($c->{root});
    return $srv->{mode} eq 'esx'
        ? { datacenter => [['ha-datacenter', 'ha-datacenter']], cluster => [],
            host => [[$srv->{server}, 'ha-host']], pool => [['Resources', 'ha-root-pool']],
            folder => [['vm', 'ha-folder-vm']], vapp => [] }
        : { datacenter => [['Datacenter', 'datacenter-2']], cluster => [['Cluster', 'domain-c7']],
            host => [['esx1.sim.local', 'host-9']], pool => [['Resources', 'resgroup-8']],
            folder => [['vm', 'group-v3']], vapp => [] };
}

my %container_kind = (datacenter => 'datacenter', clustercomputeresource => 'cluster',
    cluster => 'cluster', hostsystem => 'host', host => 'host', resourcepool => 'pool',
    pool => 'pool', folder => 'folder', virtualapp => 'vapp', vapp => 'vapp');

sub container {
    my ($c) = @_;
    my ($type, $name) = @{ $c->{arg} }{qw(containertype containername)};
    my $kind = $container_kind{ lc $type } // $c->{fail}->("Unknown container type $type.");
    my @found = grep { !defined $name || $_->[0] eq $name } @{ containers($c)->{$kind} };
    $c->{fail}->("No $type named $name.") if defined $name && !@found;
    my $list = $c->{add}->($c->{top}, 'container_vms');
    $c->{add}->($list, 'containertype', $type);
    $c->{add}->($list, 'containername', $name // '');
    if (@found) { vm_summary($c, $list, $_) for vms_by_name($c); }
    return 0;
}

sub named_list {
    my ($c, $list, $item, $entries) = @_;
    my $l = $c->{add}->($c->{top}, $list);
    for my $e (@$entries) {
        my $x = $c->{add}->($l, $item);
        $c->{add}->($x, 'name', $e->[0]);
        $c->{add}->($x, 'moref', $e->[1]);
    }
}

sub datastores {
    my ($c) = @_;
    my $l = $c->{add}->($c->{top}, 'datastores');
    opendir(my $d, "$c->{root}/datastores") or return 0;
    for my $ds (sort grep { !/^\./ && -d "$c->{root}/datastores/$_" } readdir $d) {
        my $e = $c->{add}->($l, 'datastore');
        $c->{add}->($e, 'name', $ds);
        $c->{add}->($e, 'url', "ds:///vmfs/volumes/$ds/");
        $c->{add}->($e, 'numVms', scalar grep {
            grep { index($_->{path}, "[$ds] ") == 0 } @{ $_->{disks} } } KdkSim::all_vms($c->{root}));
    }
    closedir $d;
    return 0;
}

my %kpx_list = (get_all_datacenters => [qw(datacenters datacenter datacenter)],
    get_all_esx_clusters => [qw(clusters cluster cluster)], get_all_esx_servers => [qw(hosts host host)],
    get_all_resource_pools => [qw(resource_pools resource_pool pool)],
    get_all_vapps => [qw(vapps vapp vapp)], get_all_folders => [qw(folders folder folder)]);

# The VM commands describe the VM of --uuid; every other command lists what
# the server holds and pays no heed to a --uuid it is given.
sub kpxcmd {
    my ($c) = @_;
    my $cmd = $c->{arg}{kpxcmd};
    if ($cmd eq 'get_vm_info' || $cmd eq 'get_vcenter_info') {
        my $vm = vm_or_fail($c, $c->{arg}{uuid});
        add_disks($c, vm_summary($c, $c->{top}, $vm), $vm, 'disks');
    } elsif ($cmd eq 'get_vm_and_disk_info') {
        my $l = $c->{add}->($c->{top}, 'vms');
        add_disks($c, vm_summary($c, $l, $_), $_, 'disks') for vms_by_name($c);
    } elsif ($cmd eq 'get_datastore_info' || $cmd eq 'get_all_datastores') {
        datastores($c);
    } elsif ($cmd eq 'get_network_info') {
        my $esx = KdkSim::server($c->{root})->{mode} eq 'esx';
        named_list($c, 'networks', 'network', [['VM Network', $esx ? 'HaNetwork-VM Network' : 'network-11']]);
    } elsif (my $l = $kpx_list{$cmd}) {
        named_list($c, $l->[0], $l->[1], containers($c)->{ $l->[2] });
    } else {
        $c->{fail}->("Unknown management command $cmd.");
    }
    return 0;
}

1;
