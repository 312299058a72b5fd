# Disk data of the simulated server: the deterministic write pattern, the
# copy-on-write of snapshots (the same rules as the stand-in disk library's
# writes) and change tracking from the per-disk journal.
package KdkSimDisk;

use strict;
use warnings;
use Fcntl qw(:DEFAULT SEEK_SET);

use constant BLOCK => 65536;
use constant SEEK_DATA => 3;

# Empty copy-on-write files of disk D in snapshot directory DIR: a block
# map and a sparse copy cost nothing until the live disk is written. Returns
# an error text, or undef.
sub make_cow_files {
    my ($dir, $d) = @_;
    for (["$d->{key}.map", int(($d->{capacity} + BLOCK - 1) / BLOCK)],
         ["$d->{key}.cow", $d->{capacity}]) {
        open(my $fh, '>', "$dir/$_->[0]") or return "Cannot create the snapshot: $!";
        truncate($fh, $_->[1]);
        close $fh;
    }
    return undef;
}

# The bytes at [OFFSET, OFFSET+LENGTH) of the pattern of SEED: every byte
# depends on the seed and its own offset only, so any write of a seed
# gives the same disk contents at each offset.
sub pattern_writer {
    my ($seed) = @_;
    srand($seed);
    my $base = pack('L*', map { int(rand(2**32)) } 1 .. 262144);
    return sub {
        my ($chunk) = @_;
        # A mask per MiB keeps equal data from repeating along the disk.
        return $base ^ (pack('Q<', ($chunk + 1) * 2654435761 + $seed * 97) x 131072);
    };
}

sub read_block_flags {
    my ($fh, $first, $count) = @_;
    sysseek($fh, $first, SEEK_SET);
    my $got = sysread($fh, my $buf, $count) // die "map read: $!\n";
    return $buf . ("\0" x ($count - $got));
}

# Keeps the old contents of blocks FIRST..LAST in every snapshot of the VM
# that holds the disk, as the disk library does before it writes.
sub keep_for_snapshots {
    my ($vm, $disk, $live, $first, $last) = @_;
    opendir(my $d, "$vm->{dir}/snapshots") or return;
    for my $snap (grep { !/^\./ } readdir $d) {
        my $base = "$vm->{dir}/snapshots/$snap/$disk->{key}";
        sysopen(my $map, "$base.map", O_RDWR) or next;
        sysopen(my $cow, "$base.cow", O_RDWR) or die "$base.cow: $!\n";
        my $flags = read_block_flags($map, $first, $last - $first + 1);
        my $changed = 0;
        for my $b ($first .. $last) {
            next if substr($flags, $b - $first, 1) ne "\0";
            sysseek($live, $b * BLOCK, SEEK_SET);
            my $n = sysread($live, my $old, BLOCK) // die "read: $!\n";
            if ($n && $old =~ /[^\0]/) {
                sysseek($cow, $b * BLOCK, SEEK_SET);
                syswrite($cow, $old) == $n or die "cow write: $!\n";
            }
            substr($flags, $b - $first, 1) = "\1";
            $changed = 1;
        }
        if ($changed) {
            sysseek($map, $first, SEEK_SET);
            syswrite($map, $flags) == length $flags or die "map write: $!\n";
        }
    }
    closedir $d;
}

sub append_journal {
    my ($vm, $key, $first, $last) = @_;
    sysopen(my $j, "$vm->{dir}/journal-$key", O_WRONLY | O_APPEND | O_CREAT) or die "journal: $!\n";
    syswrite($j, "$first $last\n");
    close $j;
}

# Writes the pattern of SEED into the live disk, snapshots and journal kept.
sub write_pattern {
    my ($vm, $disk, $offset, $length, $seed) = @_;
    die "write past the end of the disk\n" if $offset + $length > $disk->{capacity};
    return if $length == 0;
    sysopen(my $live, $disk->{file}, O_RDWR) or die "$disk->{file}: $!\n";
    my ($first, $last) = (int($offset / BLOCK), int(($offset + $length - 1) / BLOCK));
    keep_for_snapshots($vm, $disk, $live, $first, $last);
    my $gen = pattern_writer($seed);
    my $mib = 1 << 20;
    my $pos = $offset;
    while ($pos < $offset + $length) {
        my $chunk = int($pos / $mib);
        my $in = $pos - $chunk * $mib;
        my $n = $mib - $in;
        $n = $offset + $length - $pos if $n > $offset + $length - $pos;
        my $data = substr($gen->($chunk), $in, $n);
        sysseek($live, $pos, SEEK_SET);
        syswrite($live, $data) == $n or die "write $disk->{file}: $!\n";
        $pos += $n;
    }
    close $live or die "close: $!\n";
    append_journal($vm, $disk->{key}, $first, $last);
}

sub journal_ranges {
    my ($vm, $key) = @_;
    open(my $j, '<', "$vm->{dir}/journal-$key") or return [];
    my @r = map { [split] } grep { /^\d+ \d+$/ } map { chomp; $_ } <$j>;
    close $j;
    return \@r;
}

# Byte areas [start, length] of blocks in RANGES, merged and ascending.
sub merge_blocks {
    my ($ranges, $capacity) = @_;
    my @out;
    for my $r (sort { $a->[0] <=> $b->[0] } @$ranges) {
        if (@out && $r->[0] <= $out[-1][1] + 1) {
            $out[-1][1] = $r->[1] if $r->[1] > $out[-1][1];
        } else {
            push @out, [@$r];
        }
    }
    my @areas;
    for my $r (@out) {
        my $start = $r->[0] * BLOCK;
        last if $start >= $capacity;
        my $end = ($r->[1] + 1) * BLOCK;
        $end = $capacity if $end > $capacity;
        push @areas, [$start, $end - $start];
    }
    return \@areas;
}

# Blocks of the disk that hold data: allocated and not all zero. A seek to
# the next data finds each candidate block and leaves the file there, so a
# block costs one seek and, unless its first page is all zero, one small
# read: a disk of many small scattered writes is scanned quickly.
sub data_areas {
    my ($disk) = @_;
    sysopen(my $fh, $disk->{file}, O_RDONLY) or die "$disk->{file}: $!\n";
    my $cap = $disk->{capacity};
    my @ranges;
    my $pos = 0;
    while ($pos < $cap) {
        my $data = sysseek($fh, $pos, SEEK_DATA);
        last unless defined $data && $data < $cap;
        my $b = int($data / BLOCK);
        my $end = ($b + 1) * BLOCK;
        $end = $cap if $end > $cap;
        # Before DATA the block is a hole, and holes read as zeros.
        my $want = $end - $data < 4096 ? $end - $data : 4096;
        my $n = sysread($fh, my $buf, $want) // die "read: $!\n";
        if ($n && $buf !~ /[^\0]/ && $data + $n < $end) {
            $n = sysread($fh, $buf, $end - $data - $n) // die "read: $!\n";
        }
        push @ranges, [$b, $b] if $n && $buf =~ /[^\0]/;
        $pos = $end;
    }
    close $fh;
    return merge_blocks(\@ranges, $cap);
}

sub committed {
    my ($vm) = @_;
    my %c;
    if (open(my $fh, '<', "$vm->{dir}/committed")) {
        while (<$fh>) { $c{"$1 $2"} = 1 if /^(\d+) (\S+)$/ }
        close $fh;
    }
    return \%c;
}

1;
